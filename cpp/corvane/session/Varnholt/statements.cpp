// The statement generator: one card in, the six statement texts of its class out, each with
// the schema argument left open. The texts are exact, blanks and line breaks included.
#include "varnholt.hpp"

#include <algorithm>
#include <cstring>

namespace varnholt {

std::string Template::render(const std::string& schema) const {
    size_t size = 0;
    for (const std::string& p : segments) size += p.size();
    std::string out;
    out.reserve(size + schema.size() * (segments.size() - 1));
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i) out += schema;
        out += segments[i];
    }
    return out;
}

namespace {

std::string quoted(const std::string& name) { return "`" + name + "`"; }

template <class F>
std::string joined(const std::vector<std::string>& names, F&& entry) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ",";
        out += entry(names[i]);
    }
    return out;
}

std::string blanks(size_t n) { return std::string(n, ' '); }

}  // namespace

Table compile(const Card& card) {
    Table t;
    t.card = &card;
    for (const char* c : card.columns) t.columns.emplace_back(c);
    if (card.style == Style::sorted) std::sort(t.columns.begin(), t.columns.end());
    t.id_pos = static_cast<size_t>(std::find(t.columns.begin(), t.columns.end(), "id") - t.columns.begin());

    std::vector<std::string> data;  // the columns without id
    for (const std::string& c : t.columns)
        if (c != "id") data.push_back(c);

    const bool sorted = card.style == Style::sorted;
    const std::string T = card.table;
    const std::string own = card.schema;
    const std::string indent = blanks(sorted ? 41 : 8);
    const std::string placeholders_data = joined(data, [](const std::string&) { return std::string("%s"); });
    const std::string placeholders_all = joined(t.columns, [](const std::string&) { return std::string("%s"); });

    // " INSERT INTO S.T(`a`,`b`) VALUES(%s,%s)"
    t.insert = {{" INSERT INTO ", "." + T + "(" + joined(data, quoted) + ") VALUES(" + placeholders_data + ")"}};

    // the same with id, then the duplicate-key list with bare names
    auto upsert_entry = [&card](const std::string& c) {
        if (c == "id") return std::string("id=LAST_INSERT_ID(id)");
        bool q = std::any_of(card.quoted_in_upsert.begin(), card.quoted_in_upsert.end(),
                             [&c](const char* k) { return c == k; });
        std::string name = q ? quoted(c) : c;
        return name + "=VALUES(" + name + ")";
    };
    t.upsert = {{" INSERT INTO ", "." + T + "(" + joined(t.columns, quoted) + ") VALUES(" + placeholders_all +
                                       ")\n" + indent + "ON DUPLICATE KEY UPDATE " +
                                       joined(t.columns, upsert_entry)}};

    // SET list without id; id comes last, in the WHERE clause
    t.update = {{" UPDATE ", "." + T + "\n" + indent + "SET " +
                                 joined(data, [](const std::string& c) { return quoted(c) + "=%s"; }) + "\n" +
                                 indent + "WHERE `id`=%s;" + blanks(4)}};

    t.remove = {{" DELETE FROM ", "." + T + blanks(2) + (sorted ? "WHERE `id`=%s ; " : "WHERE `id`=%s; ")}};

    if (sorted)
        t.search = {{"select " + joined(t.columns, quoted) + " from `", "`." + T}};
    else
        t.search = {{"select * from `", "`." + T}};

    // the detail search: own columns from S, parents and join conditions under their default
    // schemas (the searched table's included)
    std::vector<std::string> aliases, joins;
    for (const Parent& p : card.parents) {
        const std::string ps = p.schema, pt = p.table;
        for (const char* f : p.fields)
            aliases.push_back(quoted(ps) + "." + quoted(pt) + "." + quoted(f) + " AS " + pt + "_" + f);
        joins.push_back("join " + ps + "." + pt + " on " + own + "." + T + "." + p.foreign_key + "=" + ps + "." +
                        pt + "." + p.key);
    }
    std::string alias_list = joined(aliases, [](const std::string& a) { return a; });
    std::string tail = "`." + quoted(T);
    if (sorted) {
        // inside the derived table `t`: further join clauses stand indented by 49 blanks
        for (size_t i = 0; i < joins.size(); ++i) tail += "\n" + (i ? blanks(49) : indent) + joins[i];
        tail += "    ) t    ";
    } else if (joins.empty()) {
        tail += "\n" + indent;
    } else {
        for (const std::string& j : joins) tail += "\n" + indent + j;
        tail += blanks(8);
    }
    t.detail = {{sorted ? " select * from ( select `" : " select `",
                 "`." + quoted(T) + ".*" + (aliases.empty() ? "" : "," + alias_list) + " \n" + indent + "from `",
                 tail}};
    return t;
}

}  // namespace varnholt
