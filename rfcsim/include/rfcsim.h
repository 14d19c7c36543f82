/*
 * Control interface of rfcsim for tests: load a simulated system, inject
 * failures into SDK calls and read the counters. Exported with C linkage from
 * libsapnwrfc.so itself, so a process that loaded the library (through
 * quillfen or directly) reaches it with dlopen/ctypes.
 */
#ifndef RFCSIM_RFCSIM_H
#define RFCSIM_RFCSIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the simulated system with the one described by the JSON text.
 * Returns 0 on success; on failure the old system stays, and
 * rfcsim_last_error() says why. Clears faults and counters either way on success. */
int rfcsim_load_system(const char* json);
const char* rfcsim_last_error(void);

/* Default system, no pending faults, counters zero. */
void rfcsim_reset(void);

/* The nth call (1 = the next) from now of the named SDK function fails with rc. */
int rfcsim_fail(const char* function, unsigned nth, int rc);

unsigned long rfcsim_calls(const char* function);
long rfcsim_live(const char* kind);
unsigned long rfcsim_misuse(void);
/* Rows that RFC_READ_TABLE's selections went through since the last reset or
 * load: the rows of the primary index's range that the condition allows (or
 * of the whole table), until a call had ROWSKIPS + ROWCOUNT matching rows. */
unsigned long rfcsim_rows_read(void);

#ifdef __cplusplus
}
#endif

#endif
