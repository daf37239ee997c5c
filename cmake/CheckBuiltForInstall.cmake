# Run by `cmake --install` before it copies anything: every program and
# module that the installation carries must be built, or nothing is
# installed. A build of one target (scripts/run.sh builds only the program)
# would otherwise leave a half-installed system behind.
#   ORVANE_INSTALLED_BUILDS  the built files the installation copies
#   ORVANE_INSTALL_BUILD_DIR the build folder, for the command in the message
set(missing "")
foreach(built IN LISTS ORVANE_INSTALLED_BUILDS)
  if(NOT EXISTS "${built}")
    string(APPEND missing "\n  ${built}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR
    "Nothing was installed: these parts of the program are not built:${missing}\n"
    "Build everything the installation carries first:\n"
    "  cmake --build ${ORVANE_INSTALL_BUILD_DIR} --target orvane_installed\n"
    "or build and install in one command: scripts/install.sh")
endif()
