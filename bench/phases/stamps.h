/* The time stamps that a rig of the measuring build writes at its exit,
   shared by stamps.c (in the rig) and bench/alternate.cpp (the harness). */

#ifndef WRAPNIK_STAMPS_H
#define WRAPNIK_STAMPS_H

/* Each names the moment it is taken, in the order a start takes them. */
enum phase {
  LOADED,          /* the dynamic loader is done: the preinit array */
  MAIN,            /* the C library and the constructors are done */
  LIBRARY_WRITTEN, /* the new library file is written and named */
  LIBRARY_CLOSED,  /* it is loaded, and its descriptor closed */
  LIBRARY_LOADED,  /* write_lua_dll returns */
  NEW_STATE,       /* luaL_newstate returns */
  OPEN_LIBRARIES,  /* luaL_openlibs begins */
  LIBRARIES_OPEN,  /* luaL_openlibs returns */
  OPEN_OWN_FILE,   /* open_own_file begins */
  OWN_FILE_OPEN,   /* open_own_file returns */
  COMPILE,         /* a luaL_loadbufferx begins */
  COMPILED,        /* a luaL_loadbufferx returns */
  CLOSE,           /* lua_close begins */
  CLOSED,          /* lua_close returns */
  MAIN_RETURNED,   /* main returns */
  EXIT_HANDLERS,   /* the last exit handler: only stdio's flush and the
                      system call follow */
  PHASES
};

struct stamp {
  int phase;
  int faults;             /* page faults of the process so far */
  long long nanoseconds;  /* CLOCK_MONOTONIC */
};

#define MAX_STAMPS 64

/* Takes the stamp of 'phase' now (stamps.c). */
void take(enum phase phase);

#endif
