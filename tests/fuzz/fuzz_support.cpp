// The state and the fatal stop for fuzz targets built without start-up.
#include "fuzz_support.h"

#include "orvelin.h"

#include <cstdio>
#include <cstdlib>

driver_state g;
std::jmp_buf *err_landing;
const char *err_message;

void err(const char *message)
{
	puts(message);
	err_message = message;
	if (err_landing != nullptr)
		std::longjmp(*err_landing, 1);
	abort();
}

void *allocate(std::size_t bytes)
{
	void *block = malloc(bytes);
	if (block == nullptr)
		err("error allocating memory");
	return block;
}
