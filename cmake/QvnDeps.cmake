# Imported targets for the dependencies that scripts/deps.sh built.
#
# llama.cpp and ggml are built three times, one per qvn-voice build:
#   qvn::llama_graphics  shared libraries, ggml backends as loadable DLLs (Vulkan, AVX2 processor)
#   qvn::llama_avx2      static, AVX2-level processor backend with the LLAMAFILE kernels
#   qvn::llama_compat    static, baseline x86-64 processor backend
# Each target carries the include folders of llama.h, ggml.h, gguf.h and the
# common library (include/common). QVN_LLAMA_<BUILD>_RUNTIME lists the DLLs a
# program of that build needs beside it (empty for the static builds).

find_package(Threads REQUIRED)

function(qvn_import_llama build prefix)
  string(TOUPPER ${build} BUILD)
  set(target qvn_llama_${build})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  add_library(qvn::llama_${build} ALIAS ${target})
  target_include_directories(${target} SYSTEM INTERFACE ${prefix}/include ${prefix}/include/common)
  if(EXISTS ${prefix}/lib/libllama.dll.a)
    file(GLOB common_libs ${prefix}/lib/libllama-common*.a)
    target_link_libraries(${target} INTERFACE ${common_libs} ${prefix}/lib/libllama.dll.a
      ${prefix}/lib/libggml.dll.a ${prefix}/lib/libggml-base.dll.a Threads::Threads ws2_32)
    file(GLOB dlls ${prefix}/bin/*.dll)
    set(QVN_LLAMA_${BUILD}_RUNTIME ${dlls} CACHE INTERNAL "")
  else()
    set(libs)
    foreach(name libllama-common.a libllama-common-base.a libllama.a ggml.a ggml-cpu.a ggml-base.a)
      if(EXISTS ${prefix}/lib/${name})
        list(APPEND libs ${prefix}/lib/${name})
      endif()
    endforeach()
    target_link_libraries(${target} INTERFACE ${libs} Threads::Threads ws2_32)
    set(QVN_LLAMA_${BUILD}_RUNTIME "" CACHE INTERNAL "")
  endif()
endfunction()

foreach(build graphics avx2 compat)
  string(TOUPPER ${build} BUILD)
  if(QVN_LLAMA_${BUILD})
    qvn_import_llama(${build} ${QVN_LLAMA_${BUILD}})
  endif()
endforeach()

# nlohmann-json: header-only, from Debian's package. Only its own folder is
# put on the include path, never the host's whole /usr/include.
set(QVN_NLOHMANN_INCLUDE ${CMAKE_BINARY_DIR}/include-nlohmann)
if(EXISTS /usr/include/nlohmann/json.hpp AND NOT EXISTS ${QVN_NLOHMANN_INCLUDE}/nlohmann)
  file(MAKE_DIRECTORY ${QVN_NLOHMANN_INCLUDE})
  file(CREATE_LINK /usr/include/nlohmann ${QVN_NLOHMANN_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(qvn_nlohmann_json INTERFACE)
add_library(qvn::nlohmann_json ALIAS qvn_nlohmann_json)
target_include_directories(qvn_nlohmann_json SYSTEM INTERFACE ${QVN_NLOHMANN_INCLUDE})

# qvn_copy_runtime(<target> <files...>): copies DLLs beside a program after each build.
function(qvn_copy_runtime target)
  foreach(f ${ARGN})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} $<TARGET_FILE_DIR:${target}>)
  endforeach()
endfunction()
