# Turns one scdoc source into a man page and its gzipped copy.
#   cmake -DSCDOC=... -DVERSION=1.2.3 -DIN=page.1.scd -DOUT=page.1 -P scdoc.cmake
# @VERSION@ in the source becomes the project's version.
# scdoc 1.11 writes a paragraph macro after every heading and before every
# end of an indented block; mandoc -Tlint rightly calls those redundant. They
# are dropped here (the page renders the same), a paragraph break is moved
# after the block so entries stay apart, and hyphenation is turned off after
# .TH, which would otherwise turn it back on and break URLs and options.
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" source)
string(REPLACE "@VERSION@" "${VERSION}" source "${source}")
file(WRITE "${OUT}.scd" "${source}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${OUT}.scd" OUTPUT_VARIABLE page
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}:\n${err}")
endif()

set(before "")
while(NOT before STREQUAL page)
  set(before "${page}")
  string(REGEX REPLACE "\n\\.P\n\\.RE\n" "\n.RE\n.P\n" page "${page}")
  string(REGEX REPLACE "\n\\.P\n(\\.(SH|SS|P|PP)[ \n])" "\n\\1" page "${page}")
  string(REGEX REPLACE "(\n\\.S[HS] [^\n]*\n)\\.P\n" "\\1" page "${page}")
endwhile()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n" page "${page}")

file(WRITE "${OUT}" "${page}")
execute_process(COMMAND gzip -9 -n -c "${OUT}" OUTPUT_FILE "${OUT}.gz" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
