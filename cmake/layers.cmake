# Layers that the build keeps apart.
#
# qm_layer_headers(TARGET NAME SOURCE_DIR) makes TARGET expose the headers of
# SOURCE_DIR, and only those, as "NAME/…": its include root in the build tree
# (include/TARGET) holds one symbolic link, NAME -> SOURCE_DIR. A target
# that does not link TARGET, directly or through the layers it links, has no
# path to those headers, so an include that points up a layer fails to
# compile. NAME may have several parts ("sandbox/http").
function(qm_layer_headers target name source_dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(link ${root}/${name})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
  else()
    set(current "")
  endif()
  if(NOT current STREQUAL source_dir)
    file(REMOVE ${link})
    file(CREATE_LINK ${source_dir} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
