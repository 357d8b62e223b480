#include "grpc/session_id.h"

#include <uuid/uuid.h>

namespace agent::grpc {

std::string NewSessionId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace agent::grpc
