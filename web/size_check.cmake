# SPDX-License-Identifier: MIT
# The page must stay small enough to open at once on a phone.
set(limit 400000)
file(SIZE ${PAGE} size)
message(STATUS "${PAGE}: ${size} bytes")
if(size GREATER limit)
  message(FATAL_ERROR "the page has ${size} bytes, more than ${limit}")
endif()
