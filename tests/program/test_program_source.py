"""ProgramSource: the authored text of a program, its canonical document and content hash."""

import pytest

import brindlax_engine as bx


def test_from_javascript_takes_keywords_and_describes_the_source():
    source = bx.ProgramSource.from_javascript(source_id="hello.js", source_text="let x = 1;")
    assert source.kind == bx.ProgramSourceKind.JavaScript
    assert source.source_id == "hello.js"
    assert source.document == {
        "kind": "javascript",
        "source_id": "hello.js",
        "source_map": [],
        "text": "let x = 1;",
    }
    assert source.source_hash.startswith("sha256:")


def test_the_hash_follows_the_text_and_the_id():
    same = bx.ProgramSource.from_javascript("a.js", "1;").source_hash
    assert bx.ProgramSource.from_javascript("a.js", b"1;").source_hash == same
    assert bx.ProgramSource.from_javascript("a.js", "2;").source_hash != same
    assert bx.ProgramSource.from_javascript("b.js", "1;").source_hash != same


def test_document_is_a_new_value_on_every_read():
    source = bx.ProgramSource.from_javascript("a.js", "1;")
    first = source.document
    first["text"] = "changed"
    assert source.document["text"] == "1;"
    assert source.document is not source.document


@pytest.mark.parametrize(
    "source_id, text, message",
    [
        ("", "1;", "source_id must not be empty"),
        ("x" * 257, "1;", "longer than 256 bytes"),
        ("a.js", "1;\0", "NUL byte"),
        ("a.js", b"\xff", "not UTF-8"),
    ],
    ids=["empty id", "long id", "NUL", "not UTF-8"],
)
def test_from_javascript_refuses_unusable_text(source_id, text, message):
    with pytest.raises(ValueError, match=message):
        bx.ProgramSource.from_javascript(source_id, text)


def test_from_javascript_refuses_none():
    with pytest.raises(TypeError):
        bx.ProgramSource.from_javascript("a.js", None)


def test_enums_compare_only_with_their_own_type():
    assert bx.ExecutionGuarantee(1) == bx.ExecutionGuarantee.Recorded
    assert not bx.ExecutionGuarantee.Recorded == 1
    assert bx.ProgramSourceKind(2) == bx.ProgramSourceKind.JavaScript
