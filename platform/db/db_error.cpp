/*
 * Builds the framework's error text by prefixing the message with the component's name, and with
 * its owner's name when that is set too, then throws it as EDatabaseError; the formatted overload
 * fills the printf-style arguments through Format first.
 */
#include "platform/db/db_error.h"

#include "platform/db/component.h"

namespace qv {

std::string DatabaseErrorText(std::string_view message, const TComponent* component) {
  if (component == nullptr || component->Name().empty())
    return std::string(message);
  std::string text;
  const TComponent* owner = component->Owner();
  // An unnamed owner adds nothing, so the text is "Name: message" and never ".Name: message".
  if (owner != nullptr && !owner->Name().empty()) {
    text += owner->Name();
    text += '.';
  }
  text += component->Name();
  text += ": ";
  text += message;
  return text;
}

void DatabaseError(std::string_view message, const TComponent* component) {
  throw EDatabaseError(DatabaseErrorText(message, component));
}

void DatabaseError(std::string_view fmt, std::initializer_list<FormatArg> args,
                   const TComponent* component) {
  DatabaseError(Format(fmt, args), component);
}

}  // namespace qv
