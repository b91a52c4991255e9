#pragma once

#include <utility>

namespace mhaven {

// Runs `fn` when the enclosing scope ends, however it ends, unless Release() came first: the
// clean-up that must happen on every way out of an operation, written once beside what it
// undoes.
//
//   ScopeExit removeTemp([&] { ::unlink(tmp.c_str()); });
//   ...
//   removeTemp.Release();  // the rename took the file
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) {
      fn_();
    }
  }

  void Release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace mhaven
