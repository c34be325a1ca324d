# SPDX-License-Identifier: MIT
# Run by CPack on the staged tree before it is packed: removes the compiler's
# version notes from every program, as Debian's own packaging does, whichever
# programs the project installs.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_TPWELL_BINDIR}/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_TPWELL_OBJCOPY}" --remove-section=.comment --remove-section=.note "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
