# Installs the desktop entry with its Exec and TryExec naming the installed
# TalvoMac. Run at install time with TALVO_DESKTOP_ENTRY (the source entry)
# and TALVO_DESKTOP_STAGING (a scratch directory) set.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(executable "${prefix}/bin/TalvoMac")
# A path with characters the Exec key would need quoted keeps the bare name,
# found on PATH.
if(NOT executable MATCHES "^[A-Za-z0-9_./+-]+$")
  message(STATUS "Desktop entry: ${executable} needs quoting; the entry runs TalvoMac from PATH")
  set(executable TalvoMac)
endif()
file(READ "${TALVO_DESKTOP_ENTRY}" text)
string(REGEX REPLACE "\n(Exec|TryExec)=TalvoMac" "\n\\1=${executable}" text "${text}")
# A staging directory of its own, so installs of one build tree into several
# prefixes at once (the install tests, cpack) do not swap their entries.
string(RANDOM LENGTH 12 staging)
set(staging "${TALVO_DESKTOP_STAGING}/${staging}")
file(WRITE "${staging}/io.talvo.mac.desktop" "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${staging}/io.talvo.mac.desktop")
file(REMOVE_RECURSE "${staging}")
