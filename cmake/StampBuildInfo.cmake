# cmake -DCOMMIT_FILE=<file> -DTEMPLATE=<build_info.cpp.in> -DOUT=<file> -P StampBuildInfo.cmake
# The time is the time of this build (SOURCE_DATE_EPOCH, when set, fixes it for reproducible
# builds); the commit is the one StampCommit.cmake recorded for it.
string(TIMESTAMP MHAVEN_VERSION "%Y.%m.%d.%H%M")
string(TIMESTAMP MHAVEN_BUILD_TIME "%Y-%m-%dT%H:%M:%S")
file(STRINGS ${COMMIT_FILE} MHAVEN_COMMIT LIMIT_COUNT 1)
if(NOT MHAVEN_COMMIT)
  set(MHAVEN_COMMIT "unknown")
endif()
file(READ ${TEMPLATE} text)
string(CONFIGURE "${text}" text @ONLY)
# Always written, also when unchanged: the build tool judges this step by the file's time.
file(WRITE ${OUT} "${text}")
