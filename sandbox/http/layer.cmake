# The sandbox's HTTP layer, qmsandbox_http: the server's CMakeLists.txt and
# the fuzzing build (which leaves the rest of the server out) both define it
# from here. It knows nothing of the API: base, JSON (error replies) and zlib only.
include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/cmake/layers.cmake)
find_package(ZLIB REQUIRED)
add_library(qmsandbox_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/chunked.cpp ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gzip.cpp ${CMAKE_CURRENT_LIST_DIR}/head.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message.cpp ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/target.cpp)
qm_layer_root(qmsandbox_http sandbox/http ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qmsandbox_http PUBLIC qmjson ZLIB::ZLIB)
