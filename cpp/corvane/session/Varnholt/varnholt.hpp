// corvane.session.Varnholt: the legacy table layer.
//
// Ten table classes, each with the same ten static operations. Every operation builds one SQL
// statement text and hands it, with the caller's values, to one operation of pondrel's Access
// class. What differs between the classes is data: each class has a table card (cards.cpp), and
// one statement generator (statements.cpp) turns a card into the statement texts of its class.
#pragma once

#include "kit.hpp"

#include <string>
#include <vector>

namespace varnholt {
namespace py = pybind11;
using namespace kit::pyops;

inline constexpr const char* kModuleName = "corvane.session.Varnholt";

// The two statement styles. The plain style keeps a class's own column order, indents by eight
// blanks and searches with "select *"; the sorted style sorts the columns by name, indents by
// 41 blanks, searches with an explicit select list, wraps the detail search in a derived table
// and passes order_by on.
enum class Style { plain, sorted };

// A parent table that a detail search joins.
struct Parent {
    const char* schema;               // always written out, whatever schema the caller passes
    const char* table;
    const char* foreign_key;          // column of the searched table
    const char* key;                  // column of the parent that it matches
    std::vector<const char*> fields;  // parent columns carried as alias fields, in this order
};

// The per-table data of one class.
struct Card {
    const char* table;
    Style style;
    const char* schema;                         // default schema of every operation
    std::vector<const char*> columns;           // the class's own order (sorted style: any order)
    std::vector<Parent> parents;                // in join order
    std::vector<const char*> quoted_in_upsert;  // columns the duplicate-key list writes in backticks
};

// The cards, in the order the module creates the classes.
const std::vector<Card>& cards();

// A statement text with the schema argument S left open: segments[0] + S + segments[1] + S + ...
struct Template {
    std::vector<std::string> segments;
    std::string render(const std::string& schema) const;
};

// Everything a class's operations need, built once from its card.
struct Table {
    const Card* card = nullptr;
    std::vector<std::string> columns;  // parameter order, id included
    size_t id_pos = 0;                 // place of id among the columns
    Template insert, upsert, update, remove, search, detail;
};

Table compile(const Card& card);

}  // namespace varnholt
