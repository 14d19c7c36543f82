// A read refused, or a hint, that names the options of read_table: the text
// names each as Python writes it (invalid="null"), and the options named are
// kept beside it, so that a front end with names of its own (the command
// line's --invalid null) can word them its way.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sdk/sap_error_handler.h"

namespace sap_rfc {

// An option and the value that the text names, as read_table takes them.
struct NamedOption {
  std::string keyword;
  std::string value;
};

// keyword="value": how the texts name an option.
inline std::string option_text(const NamedOption& option) {
  return option.keyword + "=\"" + option.value + "\"";
}

// std::invalid_argument, as the other refusals of a read's arguments, with
// the options that its text names.
class OptionError : public std::invalid_argument {
 public:
  OptionError(const std::string& text, std::vector<NamedOption> named)
      : std::invalid_argument(text), named(std::move(named)) {}
  const std::vector<NamedOption>& options() const { return named; }

 private:
  std::vector<NamedOption> named;
};

// An error of the SAP system that the reader explains: the same record, a
// text of the reader's own that names options as OptionError's does.
class ExplainedRfcError : public RfcError {
 public:
  ExplainedRfcError(const std::string& text, RfcErrorInfo info, std::vector<NamedOption> named)
      : RfcError(text, std::move(info)), named(std::move(named)) {}
  const std::vector<NamedOption>& options() const { return named; }

 private:
  std::vector<NamedOption> named;
};

}  // namespace sap_rfc
