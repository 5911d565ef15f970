# The Windows DLL as a plain Lua installation loads it (tests/windows.sh):
# cross-built with mingw-w64 through the rockspec's CMake path, against
# Lua 5.4.8 built from its sources into the build tree, and run under Wine.
# Skipped, with one line saying why, without the tools or the sources.
if(WIN32 OR NOT MIME_TESTS)
  return()
endif()

find_program(MIME_MINGW_CC NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc)
find_program(MIME_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(MIME_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
# Debian's wine64 without the wine package keeps its loader off the path.
find_program(MIME_WINE NAMES wine64 wine PATHS /usr/lib/wine)
find_program(MIME_WINESERVER NAMES wineserver PATHS /usr/lib/wine)

set(missing "")
foreach(pair MIME_MINGW_CC:x86_64-w64-mingw32-gcc MIME_MINGW_CXX:x86_64-w64-mingw32-g++
             MIME_MINGW_OBJDUMP:x86_64-w64-mingw32-objdump MIME_WINE:wine64 MIME_WINESERVER:wineserver)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 var)
  list(GET pair 1 name)
  if(NOT ${var})
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  string(REPLACE ";" ", " missing "${missing}")
  message(STATUS "Windows tests: skipped, no ${missing} (MIME_WINDOWS=1 sh scripts/deps.sh installs them)")
  return()
endif()
if(NOT EXISTS "${MIME_HOSTS_DIR}/lua-5.4.8.tar.gz")
  message(STATUS "Windows tests: skipped, no lua-5.4.8.tar.gz in ${MIME_HOSTS_DIR} (set MIME_HOSTS_DIR)")
  return()
endif()
message(STATUS "Windows tests: ${MIME_MINGW_CXX} and ${MIME_WINE}")

set(win ${CMAKE_BINARY_DIR}/windows)
set(win_env
  "MIME_CMAKE=${CMAKE_COMMAND}" "MIME_HOSTS_DIR=${MIME_HOSTS_DIR}"
  "WIN_CC=${MIME_MINGW_CC}" "WIN_CXX=${MIME_MINGW_CXX}" "WIN_OBJDUMP=${MIME_MINGW_OBJDUMP}"
  "WINE=${MIME_WINE}" "WINESERVER=${MIME_WINESERVER}")
foreach(step build boot exports cases stop)
  add_test(NAME windows-${step} COMMAND sh ${CMAKE_SOURCE_DIR}/tests/windows.sh ${step} ${win})
  set_tests_properties(windows-${step} PROPERTIES ENVIRONMENT "${win_env}")
endforeach()
# The Lua host and both DLLs (the plain one is the reference of the cases)
# are built while the prefix starts for the first time; the cleanup stops
# the prefix's wineserver.
set_tests_properties(windows-build PROPERTIES FIXTURES_SETUP windows-build TIMEOUT 900)
set_tests_properties(windows-boot PROPERTIES FIXTURES_SETUP windows-wine TIMEOUT 300)
set_tests_properties(windows-stop PROPERTIES FIXTURES_CLEANUP windows-wine TIMEOUT 60)
set_tests_properties(windows-exports PROPERTIES FIXTURES_REQUIRED windows-build TIMEOUT 60)
set_tests_properties(windows-cases PROPERTIES
  FIXTURES_REQUIRED "windows-build;windows-wine" TIMEOUT 300)
