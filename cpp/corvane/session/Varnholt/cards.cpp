// The table cards: columns, parents with their alias fields, and the class's departures from
// the shared shape. Plain C++ data, safe as statics.
#include "varnholt.hpp"

namespace varnholt {

namespace {

// The nine company columns that the detail searches of legal_entity and database_connection
// carry, in their own order.
const std::vector<const char*> kCompanyFields = {"name",       "legal_entity_id", "description",
                                                 "create_time", "update_time",     "url",
                                                 "create_user", "address_id",      "update_user"};

// Builds the ten cards, in the order the module compiles them into tables and classes. Each card
// gives the table name, its Style (sorted adds an order_by parameter to search and search_detail),
// the default schema, the columns, the parents, and a last list that only the two session_variable
// cards fill, with "key". A parent reads: parent schema, parent table, this table's column, the
// parent column it matches, then the parent fields that the detail search brings in.
std::vector<Card> make_cards() {
    // Sorted cards list their columns alphabetically, plain ones do not. employee is the only card
    // in quintora_fund_manager; its parents span both schemas, and its company fields are the nine
    // of kCompanyFields in another order plus four more.
    return {
        {"address", Style::plain, "quintora",
         {"id", "street", "city", "country", "zip", "line2"},
         {},
         {}},
        {"user", Style::sorted, "quintora",
         {"address_id", "email", "first", "fullname", "id", "last", "lg_img", "middle", "password", "sm_img",
          "username"},
         {{"quintora", "address", "address_id", "id", {"city", "country", "line2", "street", "zip"}}},
         {}},
        {"company", Style::plain, "quintora",
         {"name", "description", "update_time", "url", "create_user", "address_id", "update_user", "id",
          "legal_entity_id"},
         {{"quintora", "legal_entity", "legal_entity_id", "id", {"legal_name", "tax_id", "owner_company_id"}},
          {"quintora", "address", "address_id", "id", {"zip", "line2", "street", "city", "country"}}},
         {}},
        {"database_connection", Style::plain, "quintora",
         {"id", "name", "host", "user", "password", "db", "company_id", "env"},
         {{"quintora", "company", "company_id", "id", kCompanyFields}},
         {}},
        {"legal_entity", Style::plain, "quintora",
         {"id", "legal_name", "tax_id", "owner_company_id"},
         {{"quintora", "company", "owner_company_id", "id", kCompanyFields}},
         {}},
        {"new_session_ids", Style::plain, "quintora",
         {"id", "new_session_id"},
         {},
         {}},
        {"session_state", Style::sorted, "quintora",
         {"cookie_id", "expiry_time", "host", "host_type", "id", "is_closed", "is_loggedIn", "port", "update_time",
          "user_name"},
         // joined on the user name, not an id
         {{"quintora", "user", "user_name", "username",
           {"address_id", "create_time", "email", "first", "fullname", "last", "lg_img", "middle", "password",
            "sm_img", "username"}}},
         {}},
        {"session_variable_blob", Style::sorted, "quintora",
         {"id", "is_expired", "key", "session_state_id", "update_time", "value"},
         {{"quintora", "session_state", "session_state_id", "id",
           {"cookie_id", "create_time", "expiry_time", "host", "host_type", "is_closed", "is_loggedIn", "port",
            "update_time", "user_name"}}},
         {"key"}},
        {"session_variable_text", Style::sorted, "quintora",
         {"id", "is_expired", "key", "session_state_id", "update_time", "value"},
         {{"quintora", "session_state", "session_state_id", "id",
           {"cookie_id", "create_time", "expiry_time", "host", "host_type", "is_closed", "is_loggedIn", "port",
            "update_time", "user_name"}}},
         {"key"}},
        {"employee", Style::sorted, "quintora_fund_manager",
         {"company_id", "department_id", "first", "id", "last", "middle", "role_id", "title", "update_time",
          "user_name"},
         {{"quintora", "company", "company_id", "id",
           {"name", "description", "create_time", "update_time", "url", "create_user", "address_id", "update_user",
            "legal_entity_id", "industry_id", "sector_id", "sic", "cik"}},
          {"quintora_fund_manager", "department", "department_id", "id",
           {"create_time", "update_time", "name", "description", "company_id"}},
          {"quintora_fund_manager", "role", "role_id", "id", {"name", "company_id"}}},
         {}},
    };
}

}  // namespace

// The cards, built on the first call; C++ runs the initializer of a local static once, even when
// several threads make that first call together.
const std::vector<Card>& cards() {
    // The vector is const and lives until the program exits, so references into it taken while the
    // module loads, such as each Card handed to compile, stay valid for every later operation
    // call.
    static const std::vector<Card> all = make_cards();
    // Every call returns this same vector. The module walks it in order, so the order of
    // make_cards fixes each table's index in tables() and the capture that each operation uses to
    // find its table.
    return all;
}

}  // namespace varnholt
