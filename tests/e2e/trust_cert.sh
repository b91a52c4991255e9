#!/usr/bin/env bash
# Adds a certificate to the trusted roots that programs in the private namespaces of
# in_private_ns.sh see (/etc/ssl/certs/ca-certificates.crt), so the daemon can verify the local
# controller's self-signed certificate the way it verifies a real one.
#
#   bash trust_cert.sh CERT.pem
set -euo pipefail
cert=$1
if [[ -z ${MHAVEN_PRIVATE_NS:-} || $(readlink /proc/self/ns/mnt) != "$MHAVEN_PRIVATE_NS" ]]; then
  echo "trust_cert: refusing to run outside the private namespaces of in_private_ns.sh" >&2
  exit 1
fi

# /etc/ssl and /etc/ssl/certs are links to the machine's; make them directories of links (on the
# namespace's /etc tmpfs) once, with a bundle of our own.
if [[ -L /etc/ssl ]]; then
  host=$(readlink /etc/ssl)
  rm /etc/ssl
  mkdir /etc/ssl
  # One ln for all: hundreds of certificate links, one process each, took most of the test's
  # time limit on a loaded machine.
  ln -s "$host"/* /etc/ssl/
  rm /etc/ssl/certs
  mkdir /etc/ssl/certs
  ln -s "$host"/certs/* /etc/ssl/certs/
  rm -f /etc/ssl/certs/ca-certificates.crt
  cat "$host"/certs/ca-certificates.crt >/etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
fi
cat "$cert" >>/etc/ssl/certs/ca-certificates.crt
