// The on-disk format of the database: the schema script run at every start and the
// statements of the progress-table rebuild. The text lives in schema.cpp only.
#pragma once

#include <array>
#include <string_view>

namespace mirvado::store::schema {

// The whole schema, run in one execution: the journal and foreign-key pragmas, then
// every table and index with IF NOT EXISTS, so it is harmless on an existing file.
std::string_view script();

// Rebuild of a `progress` table from before profiles existed: create the new table,
// copy every row as progress of profile 0, drop the old table, rename the new one.
// Run inside one transaction.
const std::array<std::string_view, 4>& progressRebuild();

}  // namespace mirvado::store::schema
