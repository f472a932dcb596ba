# Compiles the notification WAV files into the audio library as byte arrays, so that the
# program needs no files beside it. Included by audio/CMakeLists.txt after the library exists.
set(sound_names join leave chat)
set(sound_arrays "")
foreach(name ${sound_names})
  set(wav ${CMAKE_CURRENT_LIST_DIR}/${name}.wav)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${wav})
  file(READ ${wav} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND sound_arrays
    "const std::uint8_t ${name}_wav[] = {${bytes}};\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/embedded_sounds.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/embedded_sounds.cpp @ONLY)
target_sources(audio PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/embedded_sounds.cpp)
