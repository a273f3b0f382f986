/*
 * Turns scalar JSON values into text and parses JSON text, reporting failure by return value;
 * exceptions derived from std::exception that the parse throws are turned into error text.
 */
#include "qel_json_text.h"

#include <charconv>
#include <exception>

namespace vorn {

bool QelJsonText(const Json::Value &value, std::string *text) {
  switch (value.type()) {
    case Json::nullValue:
      text->clear();
      return true;
    case Json::intValue:
      *text = std::to_string(value.asLargestInt());
      return true;
    case Json::uintValue:
      *text = std::to_string(value.asLargestUInt());
      return true;
    case Json::realValue: {
      // to_chars in general form with a precision is printf's %.17g, and it
      // never looks at the locale.
      char digits[64];
      const auto r = std::to_chars(digits, digits + sizeof(digits), value.asDouble(),
                                   std::chars_format::general, 17);
      // to_chars writes no terminator, so the end pointer gives the length. Seventeen digits
      // restore the same double: 0.1 becomes 0.10000000000000001.
      text->assign(digits, r.ptr);
      return true;
    }
    case Json::stringValue:
      *text = value.asString();
      return true;
    case Json::booleanValue:
      *text = value.asBool() ? "true" : "false";
      return true;
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  // For an array or object, *text keeps its old content.
  return false;
}

bool QelJsonParse(const std::string &text, Json::Value *root, std::string *errors) {
  Json::Reader reader;
  try {
    // The false argument tells the reader not to collect comments into the values.
    if (reader.parse(text, *root, false)) return true;
    *errors = reader.getFormattedErrorMessages();
  } catch (const std::exception &e) {
    *errors = e.what();
  }
  return false;
}

}  // namespace vorn
