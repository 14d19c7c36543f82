// Function and type descriptions that a program builds itself, to serve a
// function without a repository: RfcCreateFunctionDesc, RfcAddParameter, ...
// The lengths and offsets a program gives must be the ones the library
// computes (layout.cpp); a description in use can no longer change.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "call.h"
#include "server.h"

namespace rfcsim {
namespace {

// Counted in UTF-16 units, without the terminating zero.
constexpr std::size_t kMaxName = 30;

// The text of a fixed array, up to its zero or its end.
std::u16string fixed_text(const SAP_UC* text, std::size_t capacity) {
  // The terminator is optional: a caller may fill the array completely, so the loop checks the
  // capacity before it reads a unit.
  const char16_t* units = u16(text);
  std::size_t length = 0;
  while (length < capacity && units[length] != 0) ++length;
  return std::u16string(units, length);
}

// A name from a fixed array: 1 to 30 characters.
bool take_name(const SAP_UC* text, std::size_t capacity, std::u16string& out) {
  // out is overwritten even when the name is refused.
  out = fixed_text(text, capacity);
  return !out.empty() && out.size() <= kMaxName;
}

// The program's own description behind handle; repository descriptions cannot be changed.
RFC_RC built_function(Call& call, RFC_FUNCTION_DESC_HANDLE handle, FunctionDesc*& out) {
  // The state's lookup comes first so that an unknown handle is reported as invalid, while a live
  // handle of a repository description gives RFC_ILLEGAL_STATE.
  const FunctionDesc* desc = call.state().function_desc(handle);
  if (desc == nullptr) return call.invalid_handle(kFunctionDescHandle);
  const auto& built = Programs::instance().built_functions;
  const auto it = built.find(desc);
  if (it == built.end()) {
    call.state().count_misuse();
    return call.fail(RFC_ILLEGAL_STATE, "The description of " + utf8(desc->name) +
                                            " comes from the repository: only descriptions of "
                                            "RfcCreateFunctionDesc can be changed or destroyed");
  }
  // The lookup yields a const pointer; the owning map supplies the one through which the
  // description may be changed. It is borrowed and must not be used after the map entry is erased.
  out = it->second.get();
  return RFC_OK;
}

// The counterpart of built_function for types. out points into the entry of built_types, so that
// users and length_set can be changed along with the type, and it is dead once the entry is
// erased.
RFC_RC built_type(Call& call, RFC_TYPE_DESC_HANDLE handle, BuiltType*& out) {
  const TypeDesc* type = call.state().type_desc(handle);
  if (type == nullptr) return call.invalid_handle(kTypeDescHandle);
  auto& built = Programs::instance().built_types;
  const auto it = built.find(type);
  if (it == built.end()) {
    call.state().count_misuse();
    return call.fail(RFC_ILLEGAL_STATE, "The type " + utf8(type->name) +
                                            " comes from the repository: only types of RfcCreateTypeDesc can "
                                            "be changed or destroyed");
  }
  out = &it->second;
  return RFC_OK;
}

// Reports an attempt to change or destroy something that others depend on; it counts as misuse as
// well as failing the call.
RFC_RC in_use(Call& call, const std::u16string& name, const char* how) {
  call.state().count_misuse();
  return call.fail(RFC_ILLEGAL_STATE, utf8(name) + " is in use (" + how + "): it can no longer change");
}

// A function description is in use while it is installed or a function handle of it lives.
RFC_RC check_unused(Call& call, const FunctionDesc& desc) {
  // Both uses rely on the parameters as they are now: a server installation refers to this
  // description, and a living function handle holds values described by it.
  if (Programs::instance().is_installed(desc)) return in_use(call, desc.name, "installed for a server");
  if (call.state().has_functions_of(desc)) return in_use(call, desc.name, "a function handle of it lives");
  return RFC_OK;
}

// Depends on rfc_type_name answering exactly "UNKNOWN" for a type it does not know.
bool supported(RFCTYPE type) {
  return std::string(rfc_type_name(type)) != "UNKNOWN";
}

// The lengths the library computes for a field, against the ones given.
bool lengths_fit(const FieldDef& field, unsigned nuc, unsigned uc) {
  // Strings and tables may be given in two ways, but never mixed: a string as 0/0 or 8/8, a table
  // as 8/8 or with both lengths of its line type. The table case reads typeDesc, so define_field
  // must have set it before. Other types must match the computed lengths exactly.
  if (field.type == RFCTYPE_STRING || field.type == RFCTYPE_XSTRING) {
    return (nuc == 0 && uc == 0) || (nuc == 8 && uc == 8);
  }
  if (field.type == RFCTYPE_TABLE) {
    return (nuc == 8 && uc == 8) || (nuc == field.typeDesc->nucLength && uc == field.typeDesc->ucLength);
  }
  return nuc == field.nucLength && uc == field.ucLength;
}

// The field as given: name, type, lengths (length derived from them), decimals, line type.
RFC_RC define_field(Call& call, const RFC_ABAP_NAME name, RFCTYPE type, unsigned nuc, unsigned uc, unsigned decimals,
                    RFC_TYPE_DESC_HANDLE line_type, FieldDef& out) {
  // The size is taken from the type RFC_ABAP_NAME because an array parameter is really a pointer,
  // whose sizeof would be wrong. Nothing but out is written here, so callers can pass a local
  // field and leave their description untouched on failure.
  if (!take_name(name, sizeof(RFC_ABAP_NAME) / sizeof(SAP_UC), out.name)) {
    return call.fail(RFC_INVALID_PARAMETER, "A parameter or field name has 1 to 30 characters");
  }
  const std::string what = "'" + utf8(out.name) + "'";
  if (!supported(type)) {
    return call.fail(RFC_NOT_SUPPORTED, "rfcsim does not simulate " + what + " of RFCTYPE " + std::to_string(type));
  }
  out.type = type;
  // A type that is not scalar needs a description of its contents, and that must already be known
  // to the state; the handle given with a scalar type is ignored.
  if (!is_scalar(type)) {
    const TypeDesc* line = call.state().type_desc(line_type);
    if (line == nullptr) return call.invalid_handle(kTypeDescHandle);
    const auto& built = Programs::instance().built_types;
    const auto it = built.find(line);
    // A built type can be used only after RfcSetTypeLength has confirmed its length, since the
    // lengths of the enclosing field or line may depend on it. Repository types have no entry in
    // the map and pass.
    if (it != built.end() && !it->second.length_set) {
      call.state().count_misuse();
      return call.fail(RFC_ILLEGAL_STATE,
                       "The type " + utf8(line->name) + " has no length yet: RfcSetTypeLength after its last field");
    }
    out.typeDesc = line;
  }
  // For these types the non-Unicode length in bytes is also the length in characters or bytes, so
  // a CHAR with nucLength 10 has length 10. For the other types the length is left to
  // compute_lengths.
  if (type == RFCTYPE_CHAR || type == RFCTYPE_NUM || type == RFCTYPE_BCD || type == RFCTYPE_BYTE) out.length = nuc;
  if (type == RFCTYPE_BCD) {
    // A BCD of n bytes holds 2n-1 digits, the last half byte being the sign: 8 bytes allow at most
    // 15 decimals. Zero is tested first because 2 * nuc - 1 would wrap around in unsigned
    // arithmetic. The decimals of other types are ignored.
    if (nuc == 0 || nuc > 16 || decimals > 2 * nuc - 1) {
      return call.fail(RFC_INVALID_PARAMETER, what + ": a BCD has 1 to 16 bytes and at most 2n-1 decimals");
    }
    out.decimals = decimals;
  }
  compute_lengths(out);
  // Needed besides lengths_fit, which only compares given with computed lengths and would not
  // object to zero on both sides.
  if (out.length == 0 && (type == RFCTYPE_CHAR || type == RFCTYPE_NUM || type == RFCTYPE_BYTE)) {
    return call.fail(RFC_INVALID_PARAMETER, what + ": the length must be at least 1");
  }
  if (!lengths_fit(out, nuc, uc)) {
    return call.fail(RFC_INVALID_PARAMETER, what + " of type " + rfc_type_name(type) + ": lengths " +
                                                std::to_string(nuc) + "/" + std::to_string(uc) + " given, " +
                                                std::to_string(out.nucLength) + "/" + std::to_string(out.ucLength) +
                                                " expected (nucLength/ucLength)");
  }
  return RFC_OK;
}

// A built type used by a parameter or field cannot change or go until that goes.
void count_user(const FieldDef& field, int change) {
  // Each +1 when a parameter or field is added is matched by a -1 when its owner is destroyed.
  // Scalars and repository types have no entry here, so nothing is counted for them.
  auto& built = Programs::instance().built_types;
  const auto it = built.find(field.typeDesc);
  if (it != built.end()) it->second.users += change;
}

// The value comes from the caller's struct and can be any number, so it is compared with the four
// directions one by one.
bool valid_direction(RFC_DIRECTION direction) {
  return direction == RFC_IMPORT || direction == RFC_EXPORT || direction == RFC_CHANGING || direction == RFC_TABLES;
}

// Destroyed types are kept (without a handle): a call in flight may still describe its values with them.
std::vector<std::unique_ptr<TypeDesc>>& retired_types() {
  // Allocated once and not deleted, so no destructor frees the types at program exit while
  // something may still use them. Access relies on the state's lock, which the calling SDK
  // function holds.
  static auto* const retired = new std::vector<std::unique_ptr<TypeDesc>>;
  return *retired;
}

}  // namespace
}  // namespace rfcsim

using namespace rfcsim;

extern "C" {

// Starts a description without parameters or exceptions and returns its handle, or null on
// failure. Each call makes a separate description, even for a name used before.
RFC_FUNCTION_DESC_HANDLE RfcCreateFunctionDesc(const SAP_UC* name, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_FUNCTION_DESC_HANDLE>(
      Api::RfcCreateFunctionDesc, errorInfo, [&](Call& call, RFC_FUNCTION_DESC_HANDLE& out) {
        if (name == nullptr) return call.null_argument("name");
        auto desc = std::make_shared<FunctionDesc>();
        desc->name = std::u16string(sdk_text(name));
        if (desc->name.empty() || desc->name.size() > kMaxName) {
          return call.fail(RFC_INVALID_PARAMETER, "A function name has 1 to 30 characters");
        }
        // The parameters are also kept as the fields of one line, laid out like a structure;
        // RfcAddParameter extends it.
        desc->param_line.name = desc->name;
        lay_out(desc->param_line);
        // Registered before desc_handle, which builds the SDK handle from the number stored in the
        // description.
        call.state().add_description(*desc);
        out = desc_handle(*desc);
        // std::move is only a cast, so get() still reads the pointer before emplace moves the
        // owner into the map. desc must not be used afterwards.
        Programs::instance().built_functions.emplace(desc.get(), std::move(desc));
        return call.ok();
      });
}

// Every check runs on a local ParamDef before the description is touched, so a refused parameter
// leaves it unchanged.
RFC_RC RfcAddParameter(RFC_FUNCTION_DESC_HANDLE funcDesc, const RFC_PARAMETER_DESC* paramDescr,
                       RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcAddParameter, errorInfo, [&](Call& call) {
    FunctionDesc* desc = nullptr;
    if (const RFC_RC rc = built_function(call, funcDesc, desc); rc != RFC_OK) return rc;
    if (paramDescr == nullptr) return call.null_argument("paramDescr");
    if (const RFC_RC rc = check_unused(call, *desc); rc != RFC_OK) return rc;
    ParamDef param;
    const RFC_PARAMETER_DESC& given = *paramDescr;
    if (const RFC_RC rc = define_field(call, given.name, given.type, given.nucLength, given.ucLength, given.decimals,
                                       given.typeDescHandle, param.field);
        rc != RFC_OK) {
      return rc;
    }
    const std::string what = "Parameter '" + utf8(param.field.name) + "'";
    if (desc->find(param.field.name) >= 0) return call.fail(RFC_INVALID_PARAMETER, what + " exists already");
    if (!valid_direction(given.direction)) return call.fail(RFC_INVALID_PARAMETER, what + ": unknown direction");
    // The reverse is allowed: a parameter of type TABLE may also have the direction IMPORT, EXPORT
    // or CHANGING.
    if (given.direction == RFC_TABLES && param.field.type != RFCTYPE_TABLE) {
      return call.fail(RFC_INVALID_PARAMETER, what + ": a TABLES parameter must have type TABLE");
    }
    param.direction = given.direction;
    param.optional = given.optional != 0;
    param.default_value = fixed_text(given.defaultValue, sizeof(RFC_PARAMETER_DEFVALUE) / sizeof(SAP_UC));
    param.text = fixed_text(given.parameterText, sizeof(RFC_PARAMETER_TEXT) / sizeof(SAP_UC));
    // The field goes into the line first because its offsets depend on the parameters before it;
    // after lay_out the placed field is copied back into the parameter.
    desc->param_line.fields.push_back(param.field);
    lay_out(desc->param_line);
    param.field = desc->param_line.fields.back();
    // Only the parameter's own copy changes. The field in param_line keeps the lengths used for
    // the layout.
    if (param.field.type == RFCTYPE_TABLE) {
      // Described with the line type's lengths, as the repository describes tables.
      param.field.nucLength = param.field.typeDesc->nucLength;
      param.field.ucLength = param.field.typeDesc->ucLength;
    }
    // From here on a built line type can neither get more fields nor be destroyed until this
    // function description is destroyed.
    count_user(param.field, +1);
    desc->params.push_back(std::move(param));
    return call.ok();
  });
}

// Like parameters, exceptions can be added only while the description is unused. Their order is
// kept, and keys are compared exactly, including upper and lower case.
RFC_RC RfcAddException(RFC_FUNCTION_DESC_HANDLE funcDesc, const RFC_EXCEPTION_DESC* excDesc,
                       RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcAddException, errorInfo, [&](Call& call) {
    FunctionDesc* desc = nullptr;
    if (const RFC_RC rc = built_function(call, funcDesc, desc); rc != RFC_OK) return rc;
    if (excDesc == nullptr) return call.null_argument("excDesc");
    if (const RFC_RC rc = check_unused(call, *desc); rc != RFC_OK) return rc;
    std::u16string key;
    // The key follows the same rule as parameter names, 1 to 30 characters; the message may be
    // empty.
    if (!take_name(excDesc->key, sizeof(RFC_ABAP_NAME) / sizeof(SAP_UC), key)) {
      return call.fail(RFC_INVALID_PARAMETER, "An exception key has 1 to 30 characters");
    }
    const bool known = std::any_of(desc->exceptions.begin(), desc->exceptions.end(),
                                   [&key](const auto& exception) { return exception.first == key; });
    if (known) return call.fail(RFC_INVALID_PARAMETER, "Exception '" + utf8(key) + "' exists already");
    desc->exceptions.emplace_back(std::move(key),
                                  fixed_text(excDesc->message, sizeof excDesc->message / sizeof(SAP_UC)));
    return call.ok();
  });
}

// Refused while the function is installed or one of its function handles lives, so those must go
// first.
RFC_RC RfcDestroyFunctionDesc(RFC_FUNCTION_DESC_HANDLE funcDesc, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcDestroyFunctionDesc, errorInfo, [&](Call& call) {
    FunctionDesc* desc = nullptr;
    if (const RFC_RC rc = built_function(call, funcDesc, desc); rc != RFC_OK) return rc;
    if (const RFC_RC rc = check_unused(call, *desc); rc != RFC_OK) return rc;
    // Gives back the uses counted by RfcAddParameter, so that the line types can be changed or
    // destroyed again.
    for (const ParamDef& param : desc->params) count_user(param.field, -1);
    // The handle goes first, since erasing the map entry may free the description that desc points
    // to.
    call.state().remove_description(desc->handle);
    Programs::instance().built_functions.erase(desc);
    return call.ok();
  });
}

// Starts a line type without fields. The order of calls is then RfcAddTypeField for each field,
// RfcSetTypeLength, and only after that its use in a parameter or another type.
RFC_TYPE_DESC_HANDLE RfcCreateTypeDesc(const SAP_UC* name, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_TYPE_DESC_HANDLE>(
      Api::RfcCreateTypeDesc, errorInfo, [&](Call& call, RFC_TYPE_DESC_HANDLE& out) {
        if (name == nullptr) return call.null_argument("name");
        auto type = std::make_unique<TypeDesc>();
        type->name = std::u16string(sdk_text(name));
        if (type->name.empty() || type->name.size() > kMaxName) {
          return call.fail(RFC_INVALID_PARAMETER, "A type name has 1 to 30 characters");
        }
        call.state().add_description(*type);
        out = type_handle(type.get());
        // The key is read in a statement of its own: BuiltType{std::move(type)} empties type while
        // the arguments are evaluated, in an order that C++ does not fix.
        const TypeDesc* key = type.get();
        Programs::instance().built_types.emplace(key, BuiltType{std::move(type)});
        return call.ok();
      });
}

RFC_RC RfcAddTypeField(RFC_TYPE_DESC_HANDLE typeHandle, const RFC_FIELD_DESC* fieldDescr, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcAddTypeField, errorInfo, [&](Call& call) {
    BuiltType* built = nullptr;
    if (const RFC_RC rc = built_type(call, typeHandle, built); rc != RFC_OK) return rc;
    if (fieldDescr == nullptr) return call.null_argument("fieldDescr");
    TypeDesc& type = *built->type;
    // Another field would change the length of the type, while its users were defined with the
    // present one.
    if (built->users > 0) return in_use(call, type.name, "the type of a parameter or field");
    const RFC_FIELD_DESC& given = *fieldDescr;
    FieldDef field;
    if (const RFC_RC rc = define_field(call, given.name, given.type, given.nucLength, given.ucLength, given.decimals,
                                       given.typeDescHandle, field);
        rc != RFC_OK) {
      return rc;
    }
    const std::string what = "Field '" + utf8(field.name) + "'";
    if (type.find(field.name) >= 0) return call.fail(RFC_INVALID_PARAMETER, what + " exists already");
    // The offsets must be the next ones with natural alignment, as the library lays lines out.
    TypeDesc extended = type;
    // Tried on a copy, so wrong offsets leave the type as it was. For example, an INT4 after a
    // CHAR of 3 characters starts at 4/8: the text ends at byte 3, or 6 in Unicode, and is padded
    // to a multiple of 4.
    extended.fields.push_back(field);
    lay_out(extended);
    const FieldDef& placed = extended.fields.back();
    if (given.nucOffset != placed.nucOffset || given.ucOffset != placed.ucOffset) {
      return call.fail(RFC_INVALID_PARAMETER,
                       what + ": offsets " + std::to_string(given.nucOffset) + "/" + std::to_string(given.ucOffset) +
                           " given, " + std::to_string(placed.nucOffset) + "/" + std::to_string(placed.ucOffset) +
                           " expected (nucOffset/ucOffset, aligned to the field's type)");
    }
    type.fields.push_back(field);
    lay_out(type);
    // The length has changed, so an earlier RfcSetTypeLength no longer counts and define_field
    // refuses the type until it is called again.
    built->length_set = false;
    count_user(field, +1);
    return call.ok();
  });
}

// Sets no length of its own: it checks the caller's values against the computed ones and marks the
// type as complete. An INT4 followed by a CHAR of 3 characters takes 7/10 bytes, padded to 8/12
// for the INT4.
RFC_RC RfcSetTypeLength(RFC_TYPE_DESC_HANDLE typeHandle, unsigned nucByteLength, unsigned ucByteLength,
                        RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcSetTypeLength, errorInfo, [&](Call& call) {
    BuiltType* built = nullptr;
    if (const RFC_RC rc = built_type(call, typeHandle, built); rc != RFC_OK) return rc;
    const TypeDesc& type = *built->type;
    if (built->users > 0) return in_use(call, type.name, "the type of a parameter or field");
    if (type.fields.empty()) return call.fail(RFC_INVALID_PARAMETER, "The type " + utf8(type.name) + " has no fields");
    if (nucByteLength != type.nucLength || ucByteLength != type.ucLength) {
      return call.fail(RFC_INVALID_PARAMETER, "The type " + utf8(type.name) + ": lengths " +
                                                  std::to_string(nucByteLength) + "/" + std::to_string(ucByteLength) +
                                                  " given, " + std::to_string(type.nucLength) + "/" +
                                                  std::to_string(type.ucLength) +
                                                  " expected (its fields, padded to their strictest alignment)");
    }
    built->length_set = true;
    return call.ok();
  });
}

// Types must be destroyed from the outside in: one still used by a parameter or by a field of
// another built type is refused.
RFC_RC RfcDestroyTypeDesc(RFC_TYPE_DESC_HANDLE typeHandle, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcDestroyTypeDesc, errorInfo, [&](Call& call) {
    BuiltType* built = nullptr;
    if (const RFC_RC rc = built_type(call, typeHandle, built); rc != RFC_OK) return rc;
    if (built->users > 0) return in_use(call, built->type->name, "the type of a parameter or field");
    // Releases the types nested in this one, which may then be destroyed themselves.
    for (const FieldDef& field : built->type->fields) count_user(field, -1);
    call.state().remove_description(built->type->handle);
    auto& types = Programs::instance().built_types;
    const auto it = types.find(built->type.get());
    // Ownership moves out before the entry is erased, so the TypeDesc keeps its address and
    // pointers to it stay valid. The variable built refers to the erased entry and must not be
    // used after this.
    retired_types().push_back(std::move(it->second.type));
    types.erase(it);
    return call.ok();
  });
}

// Works for repository and built descriptions alike, since it returns the handle of the
// description that the function handle already refers to.
RFC_FUNCTION_DESC_HANDLE RfcDescribeFunction(RFC_FUNCTION_HANDLE funcHandle, RFC_ERROR_INFO* errorInfo) {
  return run_handle<RFC_FUNCTION_DESC_HANDLE>(Api::RfcDescribeFunction, errorInfo,
                                              [&](Call& call, RFC_FUNCTION_DESC_HANDLE& out) {
                                                const FunctionData* function = call.state().function(funcHandle);
                                                if (function == nullptr) return call.invalid_handle(kDataContainer);
                                                out = desc_handle(*function->desc);
                                                return call.ok();
                                              });
}

RFC_RC RfcGetFunctionName(RFC_FUNCTION_DESC_HANDLE funcDesc, RFC_ABAP_NAME bufferForName, RFC_ERROR_INFO* errorInfo) {
  return run(Api::RfcGetFunctionName, errorInfo, [&](Call& call) {
    const FunctionDesc* desc = call.state().function_desc(funcDesc);
    if (desc == nullptr) return call.invalid_handle(kFunctionDescHandle);
    if (bufferForName == nullptr) return call.null_argument("bufferForName");
    // The caller's buffer must have the full size of RFC_ABAP_NAME; its size cannot be checked, as
    // only a pointer arrives here.
    copy_fixed(u16(bufferForName), sizeof(RFC_ABAP_NAME) / sizeof(SAP_UC), desc->name);
    return call.ok();
  });
}

}  // extern "C"
