# Copies one public header into the staged include tree, with the library's
# own include paths ("platform/CZuError.h") written below the oxjob folder
# ("oxjob/platform/CZuError.h"), so that an installed header finds the others
# with nothing but -I<prefix>/include on the command line.
#   cmake -DIN=<source header> -DOUT=<staged header> -P StageHeader.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "#include \"(platform|jobclient|jobtypes|common|registration)/"
       "#include \"oxjob/\\1/" text "${text}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
