# Script mode: cuts ICU's common data down to the items the launcher reads and
# writes it as an assembly source that defines ICU's data entry point.
# Called by cmake/ship.cmake with ICUDATA (Debian's libicudata.a), ICU_MAJOR,
# OUT (the .S file), WORK (a scratch folder), AR, OBJCOPY, ICUPKG, GENCCODE.
#
# The whole data is 31 MB of a 45 MB program, and the host-name mapping of
# uidna_openUTS46 is all the launcher asks of it: that reads uts46.nrm alone
# (the NFC data, bidi and joining properties are compiled into libicuuc).
set(_items uts46.nrm)

# ICU finds an item by its package's name, "icudt<major><endianness>/<item>",
# so the cut package must keep that name; the entry point it looks for has no
# endianness letter.
set(_package icudt${ICU_MAJOR}l)

function(_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    list(JOIN ARGN " " _cmd)
    message(FATAL_ERROR "${_cmd} failed: ${_out}${_err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/whole ${WORK}/items)
_run(${AR} x ${ICUDATA} ${_package}_dat.o)
_run(${OBJCOPY} -O binary -j .rodata ${_package}_dat.o whole/${_package}.dat)
list(JOIN _items "\n" _list)
file(WRITE ${WORK}/items.txt "${_list}\n")
_run(${ICUPKG} -d items -x items.txt whole/${_package}.dat)
_run(${ICUPKG} -tl -s items -a items.txt new ${_package}.dat)
# -a gcc, not -o: the object genccode writes itself came out unusable.
_run(${GENCCODE} -a gcc -e icudt${ICU_MAJOR} -d ${WORK} ${WORK}/${_package}.dat)
file(COPY_FILE ${WORK}/${_package}_dat.S ${OUT} ONLY_IF_DIFFERENT)
