// The one process-wide record and the fatal stop: every file of the system
// reads and writes g, and every line that ends the process goes through err.
#include "orvelin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

driver_state g;

void err(const char *message)
{
	puts(message);
	// The process ends without exit-time processing, so anything still in
	// the stream's buffer would be lost on a pipe or a file.
	fflush(stdout);
	_exit(1);
}

void *allocate(std::size_t bytes)
{
	void *block = malloc(bytes);
	if (block == nullptr)
		err("error allocating memory");
	return block;
}
