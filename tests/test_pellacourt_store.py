"""The in-memory user store of the session server without a database: records and their copies,
the e-mail index with its stale entries, reset codes, profile updates, refusals, and what runs
under the store's lock."""
import threading

import bcrypt
import pytest

from corvane.session import Pellacourt as P
from corvane.session.Pellacourt import _UserStore

from apps.users_support import FastBcrypt, GatedBcrypt


@pytest.fixture
def store(monkeypatch):
    """A store whose hashes are cheap (the first test keeps the real cost)."""
    monkeypatch.setattr(P, "bcrypt", FastBcrypt())
    return _UserStore()


class SubStr(str):
    pass


# ------------------------------------------------------------------------------------------------
# Records
# ------------------------------------------------------------------------------------------------

def test_record_holds_the_seven_keys_in_order_then_extra_fields():
    store = _UserStore()
    tags = ["a", "b"]
    store.add_user("Ann", "pw", "Ann@Site.Test", "Ann", "", "Lee", role="admin", tags=tags, age=41)
    rec = store.get_by_username_or_email("Ann")
    assert list(rec) == ["username", "password", "email", "fullname", "first", "middle", "last", "role", "tags",
                         "age"]
    assert (rec["username"], rec["email"], rec["fullname"], rec["first"], rec["middle"], rec["last"]) == (
        "Ann", "Ann@Site.Test", "Ann Lee", "Ann", "", "Lee")
    # the library's default salt: no cost factor or prefix of our own
    assert rec["password"][:7] == bcrypt.gensalt().decode()[:7]
    assert bcrypt.checkpw(b"pw", rec["password"].encode())
    # copies are shallow: a container given as an extra field is shared
    assert rec["tags"] is tags


@pytest.mark.parametrize("names, fullname", [
    (("", "", ""), "ann"),
    (("Ann", "", "Lee"), "Ann Lee"),
    (("Ann", " ", "Lee"), "Ann   Lee"),
    (("", "", "Lee"), "Lee"),
    (("  ", "", ""), "  "),
    (("Ann", "Marie", "Lee"), "Ann Marie Lee"),
], ids=["none-falls-back-to-name", "no-middle", "blank-middle-kept", "last-only", "blanks-count", "all-three"])
def test_full_name_rule(store, names, fullname):
    store.add_user("ann", "pw", "a@x", *names)
    assert store.get_by_username_or_email("ann")["fullname"] == fullname


def test_extra_fields_named_like_a_fixed_key_replace_it_in_place(store):
    store.add_user("ann", "pw", "a@x", "Ann", "", "Lee", fullname="Dr. Ann", password="not-hashed")
    rec = store.get_by_username_or_email("ann")
    assert list(rec)[:7] == ["username", "password", "email", "fullname", "first", "middle", "last"]
    assert (rec["fullname"], rec["password"]) == ("Dr. Ann", "not-hashed")


def test_returned_records_are_copies(store):
    store.add_user("ann", "pw", "a@x")
    first = store.get_by_username_or_email("ann")
    del first["password"]
    first["email"] = "changed"
    again = store.get_by_username_or_email("a@x")
    assert again["password"] and again["email"] == "a@x"
    assert again is not store.get_by_username_or_email("ann")


def test_second_add_replaces_the_record_keeps_old_address_and_reset_code(store):
    store.add_user("ann", "pw", "old@x", "Ann")
    store.update_profile("ann", city="Bern")
    store.set_reset_code("old@x", "code-1")
    store.add_user("ann", "pw2", "new@x")
    rec = store.get_by_username_or_email("ann")
    assert "city" not in rec and rec["first"] == "" and rec["email"] == "new@x"
    # the old address still leads to the user, and still counts as taken
    assert store.get_by_username_or_email("OLD@x")["email"] == "new@x"
    assert store.email_exists("old@x")
    assert store.get_by_reset_code("code-1")["email"] == "new@x"


def test_one_address_for_two_users_finds_the_one_added_last(store):
    store.add_user("ann", "pw", "Shared@X")
    store.add_user("bob", "pw", "shared@x")
    assert store.get_by_username_or_email("SHARED@x")["username"] == "bob"
    assert store.get_by_username_or_email("ann")["username"] == "ann"


def test_empty_address_and_empty_user_name(store):
    store.add_user("ann", "pw", "")
    assert store.email_exists("")
    assert store.get_by_username_or_email("")["username"] == "ann"
    store.add_user("bob", "pw", "")
    assert store.get_by_username_or_email("")["username"] == "bob"
    # a user stored under the empty name wins the empty identifier, but never through its address
    store.add_user("", "pw", "nobody@x")
    assert store.username_exists("")
    assert store.get_by_username_or_email("")["email"] == "nobody@x"
    assert store.get_by_username_or_email("nobody@x") is None
    store.set_reset_code("nobody@x", "c")
    assert store.get_by_reset_code("c") is None


@pytest.mark.parametrize("identifier, found", [
    ("Ann", "Ann"),
    ("ann", None),  # names compare exactly
    ("ANN@SITE.TEST", "Ann"),
    ("ann@site.test", "Ann"),
    (" ann@site.test", None),  # nothing is trimmed
    ("nobody", None),
])
def test_lookup_by_name_is_exact_and_by_address_ignores_letter_case(store, identifier, found):
    store.add_user("Ann", "pw", "Ann@Site.Test")
    rec = store.get_by_username_or_email(identifier)
    assert (rec and rec["username"]) == found
    assert store.username_exists(identifier) == (identifier == "Ann")


def test_a_name_wins_over_an_address(store):
    store.add_user("ann", "pw", "bob")
    store.add_user("bob", "pw", "b@x")
    assert store.get_by_username_or_email("bob")["username"] == "bob"
    assert store.get_by_username_or_email("BOB")["username"] == "ann"


@pytest.mark.parametrize("stored, typed, same", [
    ("İnci@Örnek.TR", "i̇nci@örnek.tr", True),  # "İ".lower() is two characters
    ("ZOË@X", "zoë@x", True),
    ("STRASSE@X.DE", "straße@x.de", False),  # lower-casing, not case folding
    ("ΣΟΦΊΑ@X", "σοφία@x", True),
], ids=["dotted-capital-i", "diaeresis", "sharp-s", "greek"])
def test_unicode_addresses_use_python_lower(store, stored, typed, same):
    store.add_user("u", "pw", stored)
    assert store.email_exists(typed) is same
    assert (store.get_by_username_or_email(typed) is not None) is same
    assert stored.lower() in store._email_index


# ------------------------------------------------------------------------------------------------
# Refusals
# ------------------------------------------------------------------------------------------------

BAD_VALUES = [None, 5, b"ann", SubStr("ann")]

TEXT_PARAMETERS = [
    ("add_user", ("ann", "pw", "a@x", "F", "M", "L"), ["username", "plain_password", "email", "first", "middle",
                                                      "last"]),
    ("insert_user", ("ann", "pw", "a@x", "F", "M", "L"), ["username", "plain_password", "email", "first",
                                                         "middle", "last"]),
    ("get_by_username_or_email", ("ann",), ["identifier"]),
    ("get_by_reset_code", ("c",), ["code"]),
    ("set_reset_code", ("a@x", "c"), ["email", "code"]),
    ("set_reset_code_for_user", ("ann", "c"), ["username", "code"]),
    ("update_password", ("c", "h"), ["reset_code", "hashed_password"]),
    ("redeem_reset_code", ("c", "h"), ["reset_code", "hashed_password"]),
    ("update_profile", ("ann",), ["username"]),
    ("username_exists", ("ann",), ["username"]),
    ("email_exists", ("a@x",), ["email"]),
]
CASES = [(op, args, i, name, bad) for op, args, names in TEXT_PARAMETERS for i, name in enumerate(names)
         for bad in BAD_VALUES]


@pytest.mark.parametrize("op, args, index, name, bad", CASES,
                         ids=["%s-%s-%s" % (c[0], c[3], type(c[4]).__name__) for c in CASES])
def test_text_parameters_refuse_anything_but_text(store, op, args, index, name, bad):
    store.add_user("keep", "pw", "keep@x")
    store.set_reset_code("keep@x", "c")
    before = (dict(store._users), dict(store._email_index), dict(store._reset_codes),
              store.get_by_username_or_email("keep"))
    args = list(args)
    args[index] = bad
    with pytest.raises(TypeError) as info:
        getattr(store, op)(*args)
    assert str(info.value) == "Argument '%s' has incorrect type (expected str, got %s)" % (name, type(bad).__name__)
    assert (dict(store._users), dict(store._email_index), dict(store._reset_codes),
            store.get_by_username_or_email("keep")) == before


def test_extra_fields_cannot_take_a_parameter_name(store):
    with pytest.raises(TypeError, match="multiple values for argument 'email'"):
        store.add_user("ann", "pw", "a@x", email="b@x")
    assert not store.username_exists("ann")


@pytest.mark.parametrize("name, message", [
    ("mara", "User 'mara' not found"),
    ("o'neil", 'User "o\'neil" not found'),
    ("say \"hi\" o'k", "User 'say \"hi\" o\\'k' not found"),
    ("tab\there\n", "User 'tab\\there\\n' not found"),
    ("back\\slash", "User 'back\\\\slash' not found"),
    ("bell\x07", "User 'bell\\x07' not found"),
    ("Zoë", "User 'Zoë' not found"),
])
def test_update_profile_of_an_unknown_user(store, name, message):
    store.add_user("ann", "pw", "a@x")
    with pytest.raises(LookupError) as info:
        store.update_profile(name, city="Bern")
    assert str(info.value) == message
    with pytest.raises(LookupError):
        store.update_profile(name)


@pytest.mark.parametrize("bad", [None, 7, ["a@x"], b"a@x"])
def test_update_profile_refuses_an_address_that_is_not_text_before_any_change(store, bad):
    store.add_user("ann", "pw", "a@x")
    before = (store.get_by_username_or_email("ann"), dict(store._email_index))
    with pytest.raises(TypeError, match="'email'"):
        store.update_profile("ann", city="Bern", email=bad, zip="3000")
    assert (store.get_by_username_or_email("ann"), dict(store._email_index)) == before
    # also for an unknown user: the type is refused first
    with pytest.raises(TypeError, match="'email'"):
        store.update_profile("ghost", email=bad)


# ------------------------------------------------------------------------------------------------
# Profile updates and the e-mail index
# ------------------------------------------------------------------------------------------------

def test_update_profile_keeps_places_and_appends_new_keys(store):
    store.add_user("ann", "pw", "a@x", "Ann", role="x")
    store.update_profile("ann", street="1 Road", first="Anne", password="raw", fullname="")
    rec = store.get_by_username_or_email("ann")
    assert list(rec) == ["username", "password", "email", "fullname", "first", "middle", "last", "role", "street"]
    assert (rec["first"], rec["password"], rec["fullname"], rec["street"]) == ("Anne", "raw", "", "1 Road")
    store.update_profile("ann")
    assert store.get_by_username_or_email("ann") == rec


def test_new_address_in_other_letter_case_leaves_one_entry(store):
    store.add_user("ann", "pw", "Ann@X")
    store.update_profile("ann", email="ANN@X")
    assert store._email_index == {"ann@x": "ann"}


def test_update_profile_replaces_only_the_first_entry_of_the_user(store):
    store.add_user("ann", "pw", "one@x")
    store.add_user("ann", "pw", "two@x")  # a replaced user keeps its old entry
    store.update_profile("ann", email="three@x")
    assert list(store._email_index.items()) == [("two@x", "ann"), ("three@x", "ann")]


def test_first_entry_of_the_empty_address_stays(store):
    store.add_user("ann", "pw", "")
    store.update_profile("ann", email="a@x")
    assert list(store._email_index.items()) == [("", "ann"), ("a@x", "ann")]


def test_update_profile_takes_over_another_users_address(store):
    store.add_user("ann", "pw", "a@x")
    store.add_user("bob", "pw", "b@x")
    store.update_profile("ann", email="B@X")
    assert store.get_by_username_or_email("b@x")["username"] == "ann"
    assert store.get_by_username_or_email("a@x") is None
    assert store.get_by_username_or_email("bob")["email"] == "b@x"


# ------------------------------------------------------------------------------------------------
# Reset codes
# ------------------------------------------------------------------------------------------------

def test_reset_code_round_trip(store):
    store.add_user("ann", "pw", "Ann@X")
    store.set_reset_code("ANN@x", "c1")
    assert store.get_by_reset_code("c1")["username"] == "ann"
    assert store.get_by_reset_code("c1")["username"] == "ann"  # reading does not use it up
    store.update_password("c1", "new-hash")
    assert store.get_by_username_or_email("ann")["password"] == "new-hash"
    assert store.get_by_reset_code("c1") is None
    store.update_password("c1", "other-hash")
    assert store.get_by_username_or_email("ann")["password"] == "new-hash"


def test_a_new_code_replaces_the_users_old_one_and_can_change_hands(store):
    store.add_user("ann", "pw", "a@x")
    store.add_user("bob", "pw", "b@x")
    store.set_reset_code("a@x", "c1")
    store.set_reset_code("b@x", "c2")
    store.set_reset_code("a@x", "c3")
    assert store._reset_codes == {"c2": "bob", "c3": "ann"}
    store.update_password("c1", "x")
    assert store.get_by_username_or_email("ann")["password"] != "x"
    store.set_reset_code("a@x", "c2")  # bob's code passes to ann; ann's c3 is dropped
    assert store._reset_codes == {"c2": "ann"}


@pytest.mark.parametrize("target", ["ann", "nobody@x", "A@X "], ids=["user-name", "unknown", "untrimmed"])
def test_set_reset_code_for_something_that_is_no_address_stores_nothing(store, target):
    store.add_user("ann", "pw", "a@x")
    assert store.set_reset_code(target, "c") is None
    assert store._reset_codes == {} and store.get_by_reset_code("c") is None


def test_set_reset_code_for_user_by_name(store):
    store.add_user("ann", "pw", "shared@x")
    store.add_user("bob", "pw", "shared@x")  # the address now leads to bob
    store.set_reset_code("shared@x", "old")
    assert store.set_reset_code_for_user("ann", "c1") is True
    assert store.get_by_reset_code("c1")["username"] == "ann"
    assert store.set_reset_code_for_user("bob", "c2") is True
    assert store._reset_codes == {"c1": "ann", "c2": "bob"}
    assert store.set_reset_code_for_user("ghost", "c3") is False
    assert store.set_reset_code_for_user("ANN", "c4") is False
    assert "c3" not in store._reset_codes and "c4" not in store._reset_codes


def test_redeem_reset_code_answers_whether_the_code_was_live(store):
    store.add_user("ann", "pw", "a@x")
    store.set_reset_code("a@x", "c1")
    assert store.redeem_reset_code("c1", "h1") is True
    assert store.redeem_reset_code("c1", "h2") is False
    assert store.redeem_reset_code("never", "h3") is False
    assert store.get_by_username_or_email("ann")["password"] == "h1"


# ------------------------------------------------------------------------------------------------
# New accounts
# ------------------------------------------------------------------------------------------------

def test_insert_user_refuses_a_taken_name_or_address_and_changes_nothing(store):
    store.add_user("ann", "pw", "Ann@X", "Ann")
    before = store.get_by_username_or_email("ann")
    with pytest.raises(LookupError, match="^User already exists$"):
        store.insert_user("ann", "other", "new@x")
    with pytest.raises(LookupError, match="^Email already registered$"):
        store.insert_user("bob", "other", "ANN@x")
    assert store.get_by_username_or_email("ann") == before
    assert not store.username_exists("bob") and not store.email_exists("new@x")
    store.insert_user("bob", "pw", "b@x", "Bob")
    assert store.get_by_username_or_email("b@x")["fullname"] == "Bob"


# ------------------------------------------------------------------------------------------------
# Lock
# ------------------------------------------------------------------------------------------------

def test_hashing_runs_outside_the_lock(store, monkeypatch):
    store.add_user("ann", "pw", "a@x")
    gate = GatedBcrypt(2)
    monkeypatch.setattr(P, "bcrypt", gate)
    worker = threading.Thread(target=store.add_user, args=("bob", "pw", "b@x"))
    worker.start()
    try:
        assert gate.started.wait(10)
        # while bob's hash is being made, the store answers other threads at once
        assert store.get_by_username_or_email("a@x")["username"] == "ann"
        store.update_profile("ann", city="Bern")
        store.set_reset_code("a@x", "c")
        assert not store.username_exists("bob")
    finally:
        gate.barrier.wait()
        worker.join(10)
    assert store.username_exists("bob")


def test_lock_is_reentrant(store):
    store.add_user("ann", "pw", "a@x")
    answers = []

    def nested():
        with store._lock:
            answers.append(store.get_by_username_or_email("ann")["username"])
            store.update_profile("ann", city="Bern")
            answers.append(store.email_exists("a@x"))

    t = threading.Thread(target=nested)
    t.start()
    t.join(10)
    assert not t.is_alive() and answers == ["ann", True]


def test_concurrent_inserts_of_one_name_leave_one_winner(store, monkeypatch):
    parties = 6
    monkeypatch.setattr(P, "bcrypt", GatedBcrypt(parties))
    outcomes = [None] * parties

    def register(i):
        try:
            store.insert_user("ann", "pw-%d" % i, "a%d@x" % i)
            outcomes[i] = "ok"
        except LookupError as e:
            outcomes[i] = str(e)

    threads = [threading.Thread(target=register, args=(i,)) for i in range(parties)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert sorted(outcomes) == ["User already exists"] * (parties - 1) + ["ok"]
    winner = outcomes.index("ok")
    rec = store.get_by_username_or_email("ann")
    assert rec["email"] == "a%d@x" % winner
    assert bcrypt.checkpw(("pw-%d" % winner).encode(), rec["password"].encode())
    assert [store.email_exists("a%d@x" % i) for i in range(parties)] == [i == winner for i in range(parties)]
