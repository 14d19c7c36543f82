/*
 * Control interface of rfcsim for tests: load a simulated system, inject
 * failures into SDK calls, read the counters, and play ABAP programs that
 * call registered servers. Exported with C linkage from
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

/* Default system, no pending faults, counters zero; the server functions,
 * generic function and authorization handler installed are removed. */
void rfcsim_reset(void);

/* The nth call (1 = the next) from now of the named SDK function fails with rc. */
int rfcsim_fail(const char* function, unsigned nth, int rc);

unsigned long rfcsim_calls(const char* function);
/* Live handles of a kind: "connection" (client connections), "function" or
 * "registration" (registered servers); -1 for other kinds. */
long rfcsim_live(const char* kind);
unsigned long rfcsim_misuse(void);
/* Rows that RFC_READ_TABLE's selections went through since the last reset or
 * load: the rows of the primary index's range that the condition allows (or
 * of the whole table), until a call had ROWSKIPS + ROWCOUNT matching rows. */
unsigned long rfcsim_rows_read(void);

/* Plays an ABAP program that runs CALL FUNCTION function DESTINATION d, where
 * d is a destination of registered programs with program_id. imports_json is
 * an object of IMPORT, CHANGING and TABLES values (null or "": none). Waits up
 * to timeout_ms for a registration that is listening, then for its answer.
 * Returns JSON text, valid until the calling thread's next call of it:
 *   {"exports": {...}}, {"exception": {"key", "message"}},
 *   {"message": {"class", "type", "number", "v1", "v2", "v3", "v4", "text"}},
 *   {"system_failure": "text"}, {"communication_failure": "text"},
 *   or {"error": "text"} when the request itself is wrong (nothing was sent).
 * The call is an ABAP session of its own (a short report): it takes a free
 * registration, and the session ends after the answer, so that the
 * registration then gets RFC_CLOSED. Several threads may call at once. */
const char* rfcsim_call_server(const char* program_id, const char* function, const char* imports_json,
                               unsigned timeout_ms);
/* The same, with the calling ABAP user: caller_json is null or an object with
 * any of "user", "client", "sysid", "language" (default: the system's first
 * user and client, its sysid, E). */
const char* rfcsim_call_server_as(const char* program_id, const char* function, const char* imports_json,
                                  const char* caller_json, unsigned timeout_ms);
/* ABAP sessions. An ABAP program keeps the connection that its first call of a
 * destination opened until it ends, so one registration serves one session at
 * a time, for all its calls. rfcsim_open_abap_session gives a session towards
 * the program (a number > 0; 0 when refused: see rfcsim_last_error); no
 * registration is taken yet. */
long rfcsim_open_abap_session(const char* program_id);
/* The same, with the calling ABAP user (caller_json as for rfcsim_call_server_as). */
long rfcsim_open_abap_session_as(const char* program_id, const char* caller_json);
/* A call in the session, answered as rfcsim_call_server answers. The session's
 * first call takes a free registration and keeps it; its later calls go to the
 * same one (after a failure that closed it, the next call takes a new one).
 * A call that finds no registration free waits up to timeout_ms, then gets
 * {"communication_failure": "timeout during allocate: ..."}. {"error": ...}
 * for a session that is not open. */
const char* rfcsim_call_in_session(long session, const char* function, const char* imports_json, unsigned timeout_ms);
/* The session ends; the registration it holds gets RFC_CLOSED. 0, or 1 for a session not open. */
int rfcsim_close_abap_session(long session);
/* Registrations under program_id that the gateway knows: open, and not
 * dropped by a restart of the gateway. */
unsigned rfcsim_registrations(const char* program_id);
/* Of those, the ones waiting in RfcListenAndDispatch for a call and held by no ABAP session. */
unsigned rfcsim_listening(const char* program_id);
/* The gateway restarts: every registration loses its connection, calls in
 * progress end with a communication failure. Returns the registrations dropped. */
unsigned rfcsim_restart_gateway(void);

#ifdef __cplusplus
}
#endif

#endif
