/*
 * Hands the whole command line to run_exporter and exits with its result.
 */
#include "exporter/exporter.h"

int main(int argc, char** argv)
{
    return run_exporter(argc, argv);
}
