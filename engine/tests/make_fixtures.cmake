# Writes the engine's test models into OUT. Run by the engine.fixtures test.
file(MAKE_DIRECTORY ${OUT})
set(ENV{QVN_LLAMA_SOURCE} ${LLAMA_SOURCE})

function(make_base name)
  execute_process(COMMAND ${PYTHON} ${MAKE_BASE} --out ${OUT}/${name} ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_base.py ${ARGN} failed")
  endif()
endfunction()

make_base(base.bin)
make_base(base-f16.bin --token-type f16)
make_base(base-q8_0.bin --token-type q8_0)
make_base(base-no-scale.bin --embedding-scale missing)
make_base(base-string-scale.bin --embedding-scale string)
make_base(base-nan-scale.bin --embedding-scale nan)
make_base(base-inf-scale.bin --embedding-scale inf)
make_base(base-zero-scale.bin --embedding-scale 0)
make_base(base-negative-scale.bin --embedding-scale -2)
make_base(base-no-tokenizer.bin --tokenizer none)
make_base(base-narrow.bin --hidden 64)

# The speech components come from the components' own generator; only its
# main sound.bin is used here.
if(EXISTS ${MAKE_SOUND})
  set(ENV{PYTHONPATH} ${LLAMA_SOURCE}/gguf-py)
  execute_process(COMMAND ${PYTHON} ${MAKE_SOUND} --fixtures ${OUT}/sound RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_sound.py failed")
  endif()
  file(COPY_FILE ${OUT}/sound/sound.bin ${OUT}/sound.bin)
endif()
