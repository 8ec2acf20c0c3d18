# The extractor's Python files for tests and the demo, built once per build tree from
# Debian's python3.11 and yt-dlp (tools/pyruntime.py, run with /usr/bin/python3):
#   ${CMAKE_BINARY_DIR}/pyruntime/python3/      runtime folder (stdlib flat in lib/)
#   ${CMAKE_BINARY_DIR}/pyruntime/python3.zip   its archive
#   ${CMAKE_BINARY_DIR}/pyruntime/scripts/      scripts folder (tavolin, jsonformat, the Public Suffix List, yt_dlp, youtube_dl)
set(FT_PYRUNTIME_DIR ${CMAKE_BINARY_DIR}/pyruntime)
file(GLOB_RECURSE FT_TAVOLIN_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/extractor/tavolin/*.py ${CMAKE_SOURCE_DIR}/extractor/youtube_dl/*.py)
add_custom_command(
  OUTPUT ${FT_PYRUNTIME_DIR}/runtime.stamp
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/pyruntime.py runtime ${FT_PYRUNTIME_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${FT_PYRUNTIME_DIR}/runtime.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/pyruntime.py /usr/lib/python3.11/os.py
  COMMENT "Python runtime folder and python3.zip"
  VERBATIM)
add_custom_command(
  OUTPUT ${FT_PYRUNTIME_DIR}/scripts.stamp
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/pyruntime.py scripts ${FT_PYRUNTIME_DIR}/scripts
  COMMAND ${CMAKE_COMMAND} -E touch ${FT_PYRUNTIME_DIR}/scripts.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/pyruntime.py ${FT_TAVOLIN_SOURCES}
          /usr/share/publicsuffix/public_suffix_list.dat
  COMMENT "Extractor scripts folder"
  VERBATIM)
add_custom_target(ft_pyruntime ALL
  DEPENDS ${FT_PYRUNTIME_DIR}/runtime.stamp ${FT_PYRUNTIME_DIR}/scripts.stamp)
