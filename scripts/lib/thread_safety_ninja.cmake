cmake_minimum_required(VERSION 3.25)
# Writes a Ninja file that runs clang's thread-safety analysis over every C++
# source of the build in COMPILE_COMMANDS (its generated sources apart), each
# with the flags of the normal build, into OUT_DIR. Run with
#   cmake -DCOMPILE_COMMANDS=... -DOUT_DIR=... -DSOURCE_DIR=... -DBUILD_DIR=... -P thread_safety_ninja.cmake
file(READ "${COMPILE_COMMANDS}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(ninja "rule check\n  command = $command && touch $out\n  description = thread safety $in\n")
foreach(index RANGE ${last})
  string(JSON file GET "${json}" ${index} file)
  string(JSON directory GET "${json}" ${index} directory)
  string(MAKE_C_IDENTIFIER "${file}" stamp)
  # Generated sources live in the build tree; a source built by two targets is checked once.
  if(NOT file MATCHES "\\.cc$" OR NOT file MATCHES "^${SOURCE_DIR}/" OR file MATCHES "^${BUILD_DIR}/"
     OR stamp IN_LIST seen)
    continue()
  endif()
  list(APPEND seen ${stamp})
  string(JSON command GET "${json}" ${index} command)
  # The launcher and compiler give way to clang; nothing is written but the stamp.
  string(REGEX REPLACE "^([^ ]*ccache )?[^ ]+ (.*)$" "clang++ \\2" command "${command}")
  string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
  string(APPEND command " -fsyntax-only -Wno-everything -Wthread-safety -Werror=thread-safety")
  string(REPLACE "$" "$$" command "${command}")
  string(APPEND ninja "build ${stamp}.stamp: check ${file}\n  command = cd ${directory} && ${command}\n")
endforeach()
file(WRITE "${OUT_DIR}/build.ninja" "${ninja}")
