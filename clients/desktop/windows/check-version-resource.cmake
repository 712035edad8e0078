# Compiles version.rc with a MinGW resource compiler and reads the result back, so that the
# resource is checked on every platform that has one:
#   cmake -DWINDRES=<windres> -DRC=<version.rc> -DICONS=<icons dir> -DOUT=<dir> -P <this file>
# The host's preprocessor stands in for the MinGW compiler's, with the Windows macros defined.
set(object "${OUT}/version_resource.o")
execute_process(
  COMMAND "${WINDRES}" --preprocessor=cpp
          --preprocessor-arg=-D_WIN32 --preprocessor-arg=-D_WIN64
          --preprocessor-arg=-I/usr/share/mingw-w64/include
          --preprocessor-arg=-include --preprocessor-arg=winapifamily.h
          -I "${ICONS}" -O coff -i "${RC}" -o "${object}"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres could not compile ${RC}: ${err}")
endif()
execute_process(COMMAND "${WINDRES}" -i "${object}" -O rc
                OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres could not read ${object} back")
endif()
foreach(expected
    "FILEVERSION 1, 1, 3, 0"
    "PRODUCTVERSION 1, 1, 3, 0"
    "VALUE \"CompanyName\", \"tidewarden\""
    "VALUE \"FileDescription\", \"Tidewarden LensDeck Desktop\""
    "VALUE \"FileVersion\", \"1.1.2\""
    "VALUE \"ProductName\", \"Tidewarden LensDeck Desktop\""
    "VALUE \"ProductVersion\", \"1.1.2\""
    "Has 6 elements")
  string(FIND "${text}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the compiled resource lacks: ${expected}\n${text}")
  endif()
endforeach()
# The icon group lists its images as "width height colors pad" texts in octal: 32, 16, 24,
# 48, 64 and 256 (written 0) pixels, 32 bits each, in this order.
string(REGEX MATCHALL "\"\\\\[0-7][0-7][0-7]\\\\[0-7][0-7][0-7]\\\\000\\\\000\", 1, 32" images "${text}")
set(want
  "\"\\040\\040\\000\\000\", 1, 32" "\"\\020\\020\\000\\000\", 1, 32"
  "\"\\030\\030\\000\\000\", 1, 32" "\"\\060\\060\\000\\000\", 1, 32"
  "\"\\100\\100\\000\\000\", 1, 32" "\"\\000\\000\\000\\000\", 1, 32")
if(NOT images STREQUAL want)
  message(FATAL_ERROR "the icon group's images are not 32, 16, 24, 48, 64, 256: ${images}")
endif()
