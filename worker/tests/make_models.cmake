# Writes the worker's test models into OUT, one model folder each:
#   voice-low   the tiny random-weight model
#   rate16k     the same with an audio VAE that gives no output rate (16 kHz)
#   broken      a sound.bin that is no GGUF file: the engine refuses it
#   big         a base.bin whose metadata names 40 layers of 264 MiB (a sparse
#               file): more than a small card holds
# Run by the worker.models test.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/gen ${OUT}/voice-low ${OUT}/rate16k ${OUT}/broken ${OUT}/big)
set(ENV{QVN_LLAMA_SOURCE} ${LLAMA_SOURCE})
set(ENV{PYTHONPATH} ${LLAMA_SOURCE}/gguf-py)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
execute_process(COMMAND ${PYTHON} ${MAKE_BASE} --out ${OUT}/gen/base.bin RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_base.py failed")
endif()
execute_process(COMMAND ${PYTHON} ${MAKE_SOUND} --fixtures ${OUT}/gen/sound RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_sound.py failed")
endif()
foreach(dir voice-low rate16k broken)
  file(COPY_FILE ${OUT}/gen/base.bin ${OUT}/${dir}/base.bin)
endforeach()
file(COPY_FILE ${OUT}/gen/sound/sound.bin ${OUT}/voice-low/sound.bin)
file(COPY_FILE ${OUT}/gen/sound/vae_out_rate_zero.bin ${OUT}/rate16k/sound.bin)
file(COPY_FILE ${OUT}/gen/sound/not_gguf.bin ${OUT}/broken/sound.bin)
execute_process(COMMAND ${PYTHON} ${MAKE_BIG_BASE} ${OUT}/big/base.bin RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_big_base.py failed")
endif()
file(COPY_FILE ${OUT}/gen/sound/sound.bin ${OUT}/big/sound.bin)
