// command_letter over any first argument: a NUL-terminated text in a block
// of exactly its size, so that AddressSanitizer catches a read past its
// terminating zero (as for the arguments "-" and "/", whose letter is that
// zero). The letter must be the first byte, or the second after a single
// leading "-" or "/".
#include "fuzz_support.h"
#include "orvelin.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	char *argument = t_terminated_copy(data, size);
	const char letter = command_letter(argument);
	const bool prefixed = argument[0] == '-' || argument[0] == '/';
	const char expected = prefixed ? argument[1] : argument[0];
	if (letter != expected) {
		fprintf(stderr, "command_letter: got 0x%02x, want 0x%02x\n", letter & 0xff, expected & 0xff);
		__builtin_trap();
	}
	free(argument);
	return 0;
}
