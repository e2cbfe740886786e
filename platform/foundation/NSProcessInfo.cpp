/*
 * Gives one shared process-info object and random upper-case UUID strings.
 */
#include "foundation/NSProcessInfo.h"

#include <uuid/uuid.h>

NSProcessInfo& NSProcessInfo::processInfo() {
  static NSProcessInfo* info = new NSProcessInfo;
  return *info;
}

std::string NSProcessInfo::globallyUniqueString() const {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}
