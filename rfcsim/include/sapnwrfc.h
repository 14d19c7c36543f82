/*
 * sapnwrfc.h of rfcsim: the stand-in for the SAP NetWeaver RFC library.
 *
 * Declares the subset of the RFC library's API that quillfen uses (client
 * calls, and the calls of a registered server), with the library's names,
 * signatures, record layouts and enumeration values, so that code written
 * against this header also builds against the vendor's. Where a record's
 * layout is not documented, only its documented members are declared, by
 * name, followed by reserved room: read and write such records by member
 * name only.
 * Written from the library's public documentation; no vendor text.
 */
#ifndef RFCSIM_SAPNWRFC_H
#define RFCSIM_SAPNWRFC_H

/* As with the vendor's header, a unit must be compiled with the platform
 * definitions that the SDK documents for Linux clients (SAPonUNIX, SAPonLIN,
 * SAPwithUNICODE, SAPwithTHREADS, _LARGEFILE_SOURCE, _FILE_OFFSET_BITS=64). */
#if !defined(SAPonUNIX) || !defined(SAPonLIN)
#error "sapnwrfc.h: define SAPonUNIX and SAPonLIN (and SAPwithUNICODE, SAPwithTHREADS) as the SDK documents for Linux"
#endif
#if !defined(SAPwithUNICODE)
#error "sapnwrfc.h: the RFC library speaks UTF-16 only: define SAPwithUNICODE"
#endif

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* Current releases make SAP_UC a char16_t, older ones an unsigned short; the
 * build option RFCSIM_SAP_UC_UNSIGNED_SHORT gives the older form, so that code
 * which relies on either shows up. */
#if defined(RFCSIM_SAP_UC_UNSIGNED_SHORT)
typedef unsigned short SAP_UC;
#else
typedef char16_t SAP_UC;
#endif
/* The calling convention of the library's functions and callbacks; empty on Linux. */
#ifndef SAP_API
#define SAP_API
#endif

typedef SAP_UC RFC_CHAR;
typedef RFC_CHAR RFC_NUM;
typedef unsigned char RFC_BYTE;
typedef unsigned char SAP_RAW;
typedef int RFC_INT;
typedef long long RFC_INT8;

typedef RFC_CHAR RFC_ABAP_NAME[30 + 1];
typedef RFC_CHAR RFC_PARAMETER_DEFVALUE[30 + 1];
typedef RFC_CHAR RFC_PARAMETER_TEXT[79 + 1];

typedef enum _RFC_RC {
  RFC_OK,
  RFC_COMMUNICATION_FAILURE,
  RFC_LOGON_FAILURE,
  RFC_ABAP_RUNTIME_FAILURE,
  RFC_ABAP_MESSAGE,
  RFC_ABAP_EXCEPTION,
  RFC_CLOSED,
  RFC_CANCELED,
  RFC_TIMEOUT,
  RFC_MEMORY_INSUFFICIENT,
  RFC_VERSION_MISMATCH,
  RFC_INVALID_PROTOCOL,
  RFC_SERIALIZATION_FAILURE,
  RFC_INVALID_HANDLE,
  RFC_RETRY,
  RFC_EXTERNAL_FAILURE,
  RFC_EXECUTED,
  RFC_NOT_FOUND,
  RFC_NOT_SUPPORTED,
  RFC_ILLEGAL_STATE,
  RFC_INVALID_PARAMETER,
  RFC_CODEPAGE_CONVERSION_FAILURE,
  RFC_CONVERSION_FAILURE,
  RFC_BUFFER_TOO_SMALL,
  RFC_TABLE_MOVE_BOF,
  RFC_TABLE_MOVE_EOF,
  RFC_START_SAPGUI_FAILURE,
  RFC_ABAP_CLASS_EXCEPTION,
  RFC_UNKNOWN_ERROR,
  RFC_AUTHORIZATION_FAILURE
} RFC_RC;

typedef enum _RFC_ERROR_GROUP {
  OK,
  ABAP_APPLICATION_FAILURE,
  ABAP_RUNTIME_FAILURE,
  LOGON_FAILURE,
  COMMUNICATION_FAILURE,
  EXTERNAL_RUNTIME_FAILURE,
  EXTERNAL_APPLICATION_FAILURE,
  EXTERNAL_AUTHORIZATION_FAILURE
} RFC_ERROR_GROUP;

typedef enum _RFCTYPE {
  RFCTYPE_CHAR = 0,
  RFCTYPE_DATE = 1,
  RFCTYPE_BCD = 2,
  RFCTYPE_TIME = 3,
  RFCTYPE_BYTE = 4,
  RFCTYPE_TABLE = 5,
  RFCTYPE_NUM = 6,
  RFCTYPE_FLOAT = 7,
  RFCTYPE_INT = 8,
  RFCTYPE_INT2 = 9,
  RFCTYPE_INT1 = 10,
  RFCTYPE_NULL = 14,
  RFCTYPE_ABAPOBJECT = 16,
  RFCTYPE_STRUCTURE = 17,
  RFCTYPE_DECF16 = 23,
  RFCTYPE_DECF34 = 24,
  RFCTYPE_XMLDATA = 28,
  RFCTYPE_STRING = 29,
  RFCTYPE_XSTRING = 30,
  RFCTYPE_INT8 = 31,
  RFCTYPE_UTCLONG = 32
} RFCTYPE;

typedef enum _RFC_DIRECTION {
  RFC_IMPORT = 0x01,
  RFC_EXPORT = 0x02,
  RFC_CHANGING = RFC_IMPORT | RFC_EXPORT,
  RFC_TABLES = 0x04 | RFC_CHANGING
} RFC_DIRECTION;

typedef struct _RFC_ERROR_INFO {
  RFC_RC code;
  RFC_ERROR_GROUP group;
  SAP_UC key[128];
  SAP_UC message[512];
  SAP_UC abapMsgClass[20 + 1];
  SAP_UC abapMsgType[1 + 1];
  RFC_NUM abapMsgNumber[3 + 1];
  SAP_UC abapMsgV1[50 + 1];
  SAP_UC abapMsgV2[50 + 1];
  SAP_UC abapMsgV3[50 + 1];
  SAP_UC abapMsgV4[50 + 1];
} RFC_ERROR_INFO;

typedef struct _RFC_CONNECTION_PARAMETER {
  const SAP_UC* name;
  const SAP_UC* value;
} RFC_CONNECTION_PARAMETER;

/* Attributes of an open connection; every member is zero-terminated text.
 * Releases differ in the number of reserved units at the end: read members
 * by name only. */
typedef struct _RFC_ATTRIBUTES {
  SAP_UC dest[64 + 1];
  SAP_UC host[100 + 1];
  SAP_UC partnerHost[100 + 1];
  SAP_UC sysNumber[2 + 1];
  SAP_UC sysId[8 + 1];
  SAP_UC client[3 + 1];
  SAP_UC user[12 + 1];
  SAP_UC language[2 + 1];
  SAP_UC trace[1 + 1];
  SAP_UC isoLanguage[2 + 1];
  SAP_UC codepage[4 + 1];
  SAP_UC partnerCodepage[4 + 1];
  SAP_UC rfcRole[1 + 1];
  SAP_UC type[1 + 1];
  SAP_UC partnerType[1 + 1];
  SAP_UC rel[4 + 1];
  SAP_UC partnerRel[4 + 1];
  SAP_UC kernelRel[4 + 1];
  SAP_UC cpicConvId[8 + 1];
  SAP_UC progName[128 + 1];
  SAP_UC partnerBytesPerChar[1 + 1];
  SAP_UC partnerSystemCodepage[4 + 1];
  SAP_UC partnerIP[15 + 1];
  SAP_UC partnerIPv6[45 + 1];
  SAP_UC reserved[17];
} RFC_ATTRIBUTES;

typedef struct _RFC_CONNECTION_HANDLE {
  void* handle;
}* RFC_CONNECTION_HANDLE;

typedef struct _RFC_FUNCTION_DESC_HANDLE {
  void* handle;
}* RFC_FUNCTION_DESC_HANDLE;

typedef struct _RFC_TYPE_DESC_HANDLE {
  void* handle;
}* RFC_TYPE_DESC_HANDLE;

typedef struct _RFC_DATA_CONTAINER {
  void* handle;
}* DATA_CONTAINER_HANDLE;

typedef DATA_CONTAINER_HANDLE RFC_FUNCTION_HANDLE;
typedef DATA_CONTAINER_HANDLE RFC_STRUCTURE_HANDLE;
typedef DATA_CONTAINER_HANDLE RFC_TABLE_HANDLE;

typedef struct _RFC_PARAMETER_DESC {
  RFC_ABAP_NAME name;
  RFCTYPE type;
  RFC_DIRECTION direction;
  unsigned nucLength;
  unsigned ucLength;
  unsigned decimals;
  RFC_TYPE_DESC_HANDLE typeDescHandle;
  RFC_PARAMETER_DEFVALUE defaultValue;
  RFC_PARAMETER_TEXT parameterText;
  RFC_BYTE optional;
  void* extendedDescription;
} RFC_PARAMETER_DESC;

typedef struct _RFC_FIELD_DESC {
  RFC_ABAP_NAME name;
  RFCTYPE type;
  unsigned nucLength;
  unsigned nucOffset;
  unsigned ucLength;
  unsigned ucOffset;
  unsigned decimals;
  RFC_TYPE_DESC_HANDLE typeDescHandle;
  void* extendedDescription;
} RFC_FIELD_DESC;

/* An exception of a function description built with RfcCreateFunctionDesc. */
typedef struct _RFC_EXCEPTION_DESC {
  RFC_ABAP_NAME key;
  SAP_UC message[512];
} RFC_EXCEPTION_DESC;

/* Transactional RFC: a logical unit of work (LUW) of one or more calls that
 * the backend executes once, identified by a transaction ID (tRFC, qRFC) or
 * a bgRFC unit ID that the sender keeps until it has confirmed the LUW. */
typedef RFC_CHAR RFC_TID[24 + 1];
typedef RFC_CHAR RFC_UNITID[32 + 1];

/* A bgRFC unit as the backend keeps it: its ID and its type, 'T'
 * (transactional, no queue) or 'Q' (queued); status is kept per type. */
typedef struct _RFC_UNIT_IDENTIFIER {
  SAP_UC unitType;
  RFC_UNITID unitID;
} RFC_UNIT_IDENTIFIER;

/* What the sender of a bgRFC unit tells the backend about it. The library
 * fills hostname, sendingDate and sendingTime when the unit is submitted.
 * Read and write members by name only. */
typedef struct _RFC_UNIT_ATTRIBUTES {
  short kernelTrace;
  short satTrace;
  short unitHistory;
  short lock;
  short noCommitCheck;
  SAP_UC user[12 + 1];
  SAP_UC client[3 + 1];
  SAP_UC tCode[20 + 1];
  SAP_UC program[40 + 1];
  SAP_UC hostname[40 + 1];
  SAP_UC sendingDate[8 + 1];
  SAP_UC sendingTime[6 + 1];
} RFC_UNIT_ATTRIBUTES;

typedef enum _RFC_UNIT_STATE {
  RFC_UNIT_NOT_FOUND,
  RFC_UNIT_IN_PROCESS,
  RFC_UNIT_COMMITTED,
  RFC_UNIT_ROLLED_BACK,
  RFC_UNIT_CONFIRMED
} RFC_UNIT_STATE;

/* The container of one tRFC or qRFC LUW. */
typedef struct _RFC_TRANSACTION_HANDLE {
  void* handle;
}* RFC_TRANSACTION_HANDLE;

/* The container of one bgRFC unit. */
typedef struct _RFC_UNIT_HANDLE {
  void* handle;
}* RFC_UNIT_HANDLE;

/* The kind of call a server function is serving. */
typedef enum _RFC_CALL_TYPE { RFC_SYNCHRONOUS, RFC_TRANSACTIONAL, RFC_QUEUED, RFC_BACKGROUND_UNIT } RFC_CALL_TYPE;

/* What RfcGetServerContext tells a server function about its call. Members
 * in the documented order; the rest is reserved. For a LUW: `tid` of a
 * transactional or queued call, `unitIdentifier` and `unitAttributes` of a
 * bgRFC unit (valid while the server function runs); `isStateful` and
 * `sessionID` of the calling ABAP session. */
typedef struct _RFC_SERVER_CONTEXT {
  RFC_CALL_TYPE type;
  RFC_TID tid;
  RFC_UNIT_IDENTIFIER* unitIdentifier;
  RFC_UNIT_ATTRIBUTES* unitAttributes;
  int isStateful;
  /* The ABAP session's side: the ID of the RFC session that the call came in (7.50). */
  SAP_UC sessionID[33];
  void* reserved[16];
} RFC_SERVER_CONTEXT;

/* What an authorization check handler sees of a call before it runs: the
 * calling user, client, system and the function called, each zero-terminated
 * text. Only these members are documented; the rest is reserved. */
typedef struct _RFC_SECURITY_ATTRIBUTES {
  const SAP_UC* functionName;
  const SAP_UC* sysId;
  const SAP_UC* client;
  const SAP_UC* user;
  void* reserved[16];
} RFC_SECURITY_ATTRIBUTES;

/* A function that serves calls of ABAP programs (RfcInstallServerFunction). */
typedef RFC_RC(SAP_API* RFC_SERVER_FUNCTION)(RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle,
                                             RFC_ERROR_INFO* errorInfo);
/* Gives the description of a function that has no server function of its own
 * (RfcInstallGenericServerFunction). */
typedef RFC_RC(SAP_API* RFC_FUNC_DESC_CALLBACK)(const SAP_UC* functionName, RFC_ATTRIBUTES rfcAttributes,
                                                RFC_FUNCTION_DESC_HANDLE* funcDescHandle);
/* Sees every call before it runs; anything but RFC_OK refuses it. */
typedef RFC_RC(SAP_API* RFC_ON_AUTHORIZATION_CHECK)(RFC_CONNECTION_HANDLE rfcHandle,
                                                    RFC_SECURITY_ATTRIBUTES* secAttributes, RFC_ERROR_INFO* errorInfo);

RFC_CONNECTION_HANDLE RfcOpenConnection(const RFC_CONNECTION_PARAMETER* connectionParams, unsigned paramCount,
                                        RFC_ERROR_INFO* errorInfo);
RFC_RC RfcCloseConnection(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcPing(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo);
const SAP_UC* RfcGetVersion(unsigned* majorVersion, unsigned* minorVersion, unsigned* patchLevel);
RFC_RC RfcCancel(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcIsConnectionHandleValid(RFC_CONNECTION_HANDLE rfcHandle, int* isValid, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetConnectionAttributes(RFC_CONNECTION_HANDLE rfcHandle, RFC_ATTRIBUTES* attr, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSetIniPath(const SAP_UC* pathName, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcReloadIniFile(RFC_ERROR_INFO* errorInfo);

RFC_FUNCTION_DESC_HANDLE RfcGetFunctionDesc(RFC_CONNECTION_HANDLE rfcHandle, const SAP_UC* funcName,
                                            RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetParameterCount(RFC_FUNCTION_DESC_HANDLE funcDesc, unsigned* count, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetParameterDescByIndex(RFC_FUNCTION_DESC_HANDLE funcDesc, unsigned index, RFC_PARAMETER_DESC* paramDesc,
                                  RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetParameterDescByName(RFC_FUNCTION_DESC_HANDLE funcDesc, const SAP_UC* name, RFC_PARAMETER_DESC* paramDesc,
                                 RFC_ERROR_INFO* errorInfo);

RFC_FUNCTION_HANDLE RfcCreateFunction(RFC_FUNCTION_DESC_HANDLE funcDescHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcDestroyFunction(RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcInvoke(RFC_CONNECTION_HANDLE rfcHandle, RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo);

RFC_RC RfcSetChars(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const RFC_CHAR* charValue,
                   unsigned valueLength, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetChars(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_CHAR* charBuffer, unsigned bufferLength,
                   RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetStringLength(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, unsigned* stringLength,
                          RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, SAP_UC* stringBuffer, unsigned bufferLength,
                    unsigned* stringLength, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSetString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const SAP_UC* value, unsigned valueLength,
                    RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetBytes(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, SAP_RAW* byteBuffer, unsigned bufferLength,
                   RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSetBytes(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const SAP_RAW* byteValue, unsigned valueLength,
                   RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetXString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, SAP_RAW* byteBuffer, unsigned bufferLength,
                     unsigned* xstringLength, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSetXString(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, const SAP_RAW* byteValue,
                     unsigned valueLength, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetStructure(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_STRUCTURE_HANDLE* structHandle,
                       RFC_ERROR_INFO* errorInfo);

RFC_RC RfcGetTable(DATA_CONTAINER_HANDLE dataHandle, const SAP_UC* name, RFC_TABLE_HANDLE* tableHandle,
                   RFC_ERROR_INFO* errorInfo);
RFC_STRUCTURE_HANDLE RfcAppendNewRow(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo);
RFC_STRUCTURE_HANDLE RfcGetCurrentRow(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcMoveTo(RFC_TABLE_HANDLE tableHandle, unsigned index, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetRowCount(RFC_TABLE_HANDLE tableHandle, unsigned* rowCount, RFC_ERROR_INFO* errorInfo);
RFC_TYPE_DESC_HANDLE RfcGetRowType(RFC_TABLE_HANDLE tableHandle, RFC_ERROR_INFO* errorInfo);

RFC_RC RfcGetFieldCount(RFC_TYPE_DESC_HANDLE typeHandle, unsigned* count, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetFieldDescByIndex(RFC_TYPE_DESC_HANDLE typeHandle, unsigned index, RFC_FIELD_DESC* fieldDescr,
                              RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetFieldDescByName(RFC_TYPE_DESC_HANDLE typeHandle, const SAP_UC* name, RFC_FIELD_DESC* fieldDescr,
                             RFC_ERROR_INFO* errorInfo);
RFC_TYPE_DESC_HANDLE RfcDescribeType(DATA_CONTAINER_HANDLE dataHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetTypeName(RFC_TYPE_DESC_HANDLE typeHandle, RFC_ABAP_NAME bufferForName, RFC_ERROR_INFO* errorInfo);

RFC_RC RfcResetServerContext(RFC_CONNECTION_HANDLE rfcHandle, RFC_ERROR_INFO* errorInfo);

/* Function and type descriptions built by the program. */
RFC_FUNCTION_DESC_HANDLE RfcCreateFunctionDesc(const SAP_UC* name, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcAddParameter(RFC_FUNCTION_DESC_HANDLE funcDesc, const RFC_PARAMETER_DESC* paramDescr,
                       RFC_ERROR_INFO* errorInfo);
RFC_RC RfcAddException(RFC_FUNCTION_DESC_HANDLE funcDesc, const RFC_EXCEPTION_DESC* excDesc, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcDestroyFunctionDesc(RFC_FUNCTION_DESC_HANDLE funcDesc, RFC_ERROR_INFO* errorInfo);
RFC_TYPE_DESC_HANDLE RfcCreateTypeDesc(const SAP_UC* name, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcAddTypeField(RFC_TYPE_DESC_HANDLE typeHandle, const RFC_FIELD_DESC* fieldDescr, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSetTypeLength(RFC_TYPE_DESC_HANDLE typeHandle, unsigned nucByteLength, unsigned ucByteLength,
                        RFC_ERROR_INFO* errorInfo);
RFC_RC RfcDestroyTypeDesc(RFC_TYPE_DESC_HANDLE typeHandle, RFC_ERROR_INFO* errorInfo);
RFC_FUNCTION_DESC_HANDLE RfcDescribeFunction(RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetFunctionName(RFC_FUNCTION_DESC_HANDLE funcDesc, RFC_ABAP_NAME bufferForName, RFC_ERROR_INFO* errorInfo);

/* Sending LUWs: tRFC and qRFC (a queue name given). */
RFC_RC RfcGetTransactionID(RFC_CONNECTION_HANDLE rfcHandle, RFC_TID tid, RFC_ERROR_INFO* errorInfo);
RFC_TRANSACTION_HANDLE RfcCreateTransaction(RFC_CONNECTION_HANDLE rfcHandle, RFC_TID tid, const SAP_UC* queueName,
                                            RFC_ERROR_INFO* errorInfo);
RFC_RC RfcInvokeInTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_FUNCTION_HANDLE funcHandle,
                              RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSubmitTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcConfirmTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcConfirmTransactionID(RFC_CONNECTION_HANDLE rfcHandle, RFC_TID tid, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcDestroyTransaction(RFC_TRANSACTION_HANDLE tHandle, RFC_ERROR_INFO* errorInfo);

/* Sending bgRFC units: type 'T' without queues, type 'Q' into queues. */
RFC_RC RfcGetUnitID(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNITID uid, RFC_ERROR_INFO* errorInfo);
RFC_UNIT_HANDLE RfcCreateUnit(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNITID uid, const SAP_UC* queueNames[],
                              unsigned queueNameCount, const RFC_UNIT_ATTRIBUTES* unitAttr,
                              RFC_UNIT_IDENTIFIER* identifier, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcInvokeInUnit(RFC_UNIT_HANDLE unitHandle, RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcSubmitUnit(RFC_UNIT_HANDLE unitHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcConfirmUnit(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNIT_IDENTIFIER* identifier, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcDestroyUnit(RFC_UNIT_HANDLE unitHandle, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetUnitState(RFC_CONNECTION_HANDLE rfcHandle, RFC_UNIT_IDENTIFIER* identifier, RFC_UNIT_STATE* state,
                       RFC_ERROR_INFO* errorInfo);

/* A registered server: ABAP programs call it through the SAP gateway. */
RFC_CONNECTION_HANDLE RfcRegisterServer(const RFC_CONNECTION_PARAMETER* connectionParams, unsigned paramCount,
                                        RFC_ERROR_INFO* errorInfo);
RFC_RC RfcListenAndDispatch(RFC_CONNECTION_HANDLE rfcHandle, int timeout, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcInstallServerFunction(const SAP_UC* sysId, RFC_FUNCTION_DESC_HANDLE funcDescHandle,
                                RFC_SERVER_FUNCTION serverFunction, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcInstallGenericServerFunction(RFC_SERVER_FUNCTION serverFunction, RFC_FUNC_DESC_CALLBACK funcDescProvider,
                                       RFC_ERROR_INFO* errorInfo);
RFC_RC RfcInstallAuthorizationCheckHandler(RFC_ON_AUTHORIZATION_CHECK onAuthorizationCheck, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcGetServerContext(RFC_CONNECTION_HANDLE rfcHandle, RFC_SERVER_CONTEXT* context, RFC_ERROR_INFO* errorInfo);
/* Inside a server function: the connection stays stateful (non-zero) for the calling session, or not. */
RFC_RC RfcSetServerStateful(RFC_CONNECTION_HANDLE connectionHandle, unsigned isStateful, RFC_ERROR_INFO* errorInfo);

/* Receiving LUWs: the handlers that make a registered server run each LUW
 * once. onCheck answers RFC_OK (run it), RFC_EXECUTED (ran before: skipped)
 * or a failure (the sender retries later); onCommit or onRollback follow the
 * LUW's server functions; onConfirm comes when the sender has confirmed. */
typedef RFC_RC(SAP_API* RFC_ON_CHECK_TRANSACTION)(RFC_CONNECTION_HANDLE rfcHandle, const SAP_UC* tid);
typedef RFC_RC(SAP_API* RFC_ON_COMMIT_TRANSACTION)(RFC_CONNECTION_HANDLE rfcHandle, const SAP_UC* tid);
typedef RFC_RC(SAP_API* RFC_ON_ROLLBACK_TRANSACTION)(RFC_CONNECTION_HANDLE rfcHandle, const SAP_UC* tid);
typedef RFC_RC(SAP_API* RFC_ON_CONFIRM_TRANSACTION)(RFC_CONNECTION_HANDLE rfcHandle, const SAP_UC* tid);
typedef RFC_RC(SAP_API* RFC_ON_CHECK_UNIT)(RFC_CONNECTION_HANDLE rfcHandle, const RFC_UNIT_IDENTIFIER* identifier);
typedef RFC_RC(SAP_API* RFC_ON_COMMIT_UNIT)(RFC_CONNECTION_HANDLE rfcHandle, const RFC_UNIT_IDENTIFIER* identifier);
typedef RFC_RC(SAP_API* RFC_ON_ROLLBACK_UNIT)(RFC_CONNECTION_HANDLE rfcHandle, const RFC_UNIT_IDENTIFIER* identifier);
typedef RFC_RC(SAP_API* RFC_ON_CONFIRM_UNIT)(RFC_CONNECTION_HANDLE rfcHandle, const RFC_UNIT_IDENTIFIER* identifier);
typedef RFC_RC(SAP_API* RFC_ON_GET_UNIT_STATE)(RFC_CONNECTION_HANDLE rfcHandle, const RFC_UNIT_IDENTIFIER* identifier,
                                               RFC_UNIT_STATE* unitState);
RFC_RC RfcInstallTransactionHandlers(const SAP_UC* sysId, RFC_ON_CHECK_TRANSACTION onCheckFunction,
                                     RFC_ON_COMMIT_TRANSACTION onCommitFunction,
                                     RFC_ON_ROLLBACK_TRANSACTION onRollbackFunction,
                                     RFC_ON_CONFIRM_TRANSACTION onConfirmFunction, RFC_ERROR_INFO* errorInfo);
RFC_RC RfcInstallBgRfcHandlers(const SAP_UC* sysId, RFC_ON_CHECK_UNIT onCheckFunction,
                               RFC_ON_COMMIT_UNIT onCommitFunction, RFC_ON_ROLLBACK_UNIT onRollbackFunction,
                               RFC_ON_CONFIRM_UNIT onConfirmFunction, RFC_ON_GET_UNIT_STATE onGetStateFunction,
                               RFC_ERROR_INFO* errorInfo);

#ifdef __cplusplus
}
#endif

#endif
