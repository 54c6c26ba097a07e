#pragma once
// The JSON toolkit: parsing and writing (value.hpp), error pieces (errors.hpp), typed readers,
// enumerations and untagged unions (read.hpp), records (record.hpp).
#include "platform/json/errors.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
