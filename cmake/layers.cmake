# qm_layer_root(<target> <name> <dir>)
#   Gives <target> an include root of its own in the build tree in which
#   <name> (e.g. "sandbox/http") is a symbolic link to <dir>, and makes it
#   the target's only public include directory for its headers. Its own
#   sources and every target that links it include "<name>/x.hpp"; a header
#   of a layer the target does not link is not on its path at all, so an
#   include that points up a layer does not compile. <name> may also name a
#   single header ("sandbox/options.hpp").
include_guard(GLOBAL)

function(qm_layer_root target name dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
