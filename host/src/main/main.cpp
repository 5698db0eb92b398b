/*
 * Names the main thread and runs main_run with every argument, program path included.
 */
#include "main/entry.h"
#include "main/run.h"

#include <pthread.h>

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  main_::run_process(std::vector<std::string>(argv, argv + argc), main_::main_run);
}
