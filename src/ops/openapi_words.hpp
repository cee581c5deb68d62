#pragma once
// The API document's summaries and descriptions of a resource's operations, in words made from
// the same declaration the handlers are built from: its name, filters, embeds, dates and
// upload steps.
#include <string>
#include <string_view>

#include "api/resource_description.hpp"

namespace lw::ops {

std::string resource_summary(const api::ResourceShape& shape, api::Operation operation);
std::string resource_description(const api::ResourceShape& shape, api::Operation operation);

// The rule every upload meets, naming the multipart part that carries the file.
std::string upload_rule(std::string_view file_part);

// How a body's date-time text in `form` is read, as a phrase.
std::string_view date_form_words(api::DateForm form);

}  // namespace lw::ops
