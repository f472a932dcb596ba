# The chat widgets of the session screen: chat view, input bar with the emoji picker, and the
# clipboard image road. Built and tested on their own; the application links them.
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)

project_library(desktop_chat
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/ui/chat_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ui/image_fit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ui/clipboard_image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ui/chat_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ui/chat.cpp
  DEPS ui i18n platform
  PRIVATE_DEPS PNG::PNG ZLIB::ZLIB)

file(GLOB desktop_chat_test_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/tests/chat/*_test.cpp)
if(desktop_chat_test_sources)
  project_tests(desktop_chat_tests SOURCES ${desktop_chat_test_sources} DEPS desktop_chat)
endif()
file(GLOB desktop_chat_x11_test_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/tests/chat/x11/*_test.cpp)
if(desktop_chat_x11_test_sources)
  project_tests(desktop_chat_x11_tests SOURCES ${desktop_chat_x11_test_sources}
    DEPS desktop_chat ui_testing LABELS x11)
endif()
