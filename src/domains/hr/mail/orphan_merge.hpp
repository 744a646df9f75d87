// Folds interactions that came in by mail ("mail:" keys) into the site
// candidate they belong to, company by company. A mail row is matched only
// on a strong key (the mail candidate's phone, else e-mail, equal on exactly
// one site candidate) or on a single exact name match; every non-empty
// field the site row lacks is copied, in one transaction with the deletion
// of the mail row. In dry-run mode nothing is written.
//
//   Json r = merge_mail_orphans();  // {ok, merged, skipped, failed, details}
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::mail {

struct MailMergeHooks {
  // Deletes a Feishu record of the default candidate table; throws on failure.
  std::function<void(const std::string& record_id)> delete_feishu_record;
  // Pushes a candidate of the current tenant to Feishu (forced); throws on failure.
  std::function<void(const std::string& data_id)> push;
};
MailMergeHooks default_mail_merge_hooks();

// The fields the merge copies first (the rest of the row's non-empty fields follow).
extern const std::vector<std::string> MAIL_MERGE_FIELDS;

Json merge_mail_orphans(const MailMergeHooks& hooks = default_mail_merge_hooks());

}  // namespace korvana::domains::hr::mail
