// The service models embedded by the build (tools/gen_aws_tables.py writes
// the definitions into generated/aws/model_tables.cpp). Each model is
// compact JSON split into short string literals, ended by nullptr.
#pragma once

#include <cstddef>

namespace aws::detail {

struct EmbeddedModel {
  const char* service;
  const char* const* chunks;
};

extern const EmbeddedModel kEmbeddedModels[];
extern const std::size_t kEmbeddedModelCount;
extern const char* const kEmbeddedModelSource;

}  // namespace aws::detail
