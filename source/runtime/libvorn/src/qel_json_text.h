#ifndef QEL_JSON_TEXT_H
#define QEL_JSON_TEXT_H

/* The one text form of a JSON value that parameter texts and the custom-layer
   configuration hand on: strings as they stand, integers in decimal, other
   numbers in printf's %.17g with a point whatever the locale, "true",
   "false", null as an empty text. */

#include <json/json.h>

#include <string>

namespace vorn {

/* False for arrays and objects, which have no text form. */
bool QelJsonText(const Json::Value &value, std::string *text);

/* Parses a whole text with the classic reader (comments allowed, any root);
   false with the reader's formatted messages, or the exception's text when
   it throws (nesting past its limit), in *errors. */
bool QelJsonParse(const std::string &text, Json::Value *root, std::string *errors);

}  // namespace vorn

#endif
