import pytest

from brindlax_engine import _brindlax as bx

from .images import MAX_DECODED_BYTES, b64, gif_bytes, jpeg_bytes, png_bytes, webp_bytes

INVALID_IMAGE = "^Invalid inline provider image$"


def test_tool_result_constructors():
    assert (bx.ProviderToolResult("call_1", "42").is_error, bx.ProviderToolResult("call_1", "42").host) == (False, None)
    failed = bx.ProviderToolResult(tool_use_id="call_1", content="boom", is_error=True)
    assert (failed.tool_use_id, failed.content, failed.is_error) == ("call_1", "boom", True)


def test_host_metadata_is_copied_in_and_out():
    result = bx.ProviderToolResult()
    metadata = bx.ToolResultHostMetadata()
    assert (metadata.name, metadata.status, metadata.retryable, metadata.effect_uncertain) == ("", "", False, False)
    result.host = metadata
    result.host.status = "lost"
    assert result.host.status == ""

    metadata.name, metadata.status, metadata.retryable, metadata.effect_uncertain = "deploy", "failed", True, True
    assert result.host.name == ""  # the assigned object stays independent
    result.host = metadata
    host = result.host
    assert (host.name, host.status, host.retryable, host.effect_uncertain) == ("deploy", "failed", True, True)

    result.host = None
    assert result.host is None
    with pytest.raises(TypeError):
        result.host = {"name": "deploy"}


def test_server_tool_result_content_keeps_the_old_value_on_failure():
    result = bx.ServerToolResult()
    result.content = {"hits": [1, 2]}
    assert result.content is not result.content
    with pytest.raises(ValueError, match="Invalid or oversized SDK JSON data"):
        result.content = {"big": "x" * 1048576}
    assert result.content == {"hits": [1, 2]}


@pytest.mark.parametrize(
    "mime, data",
    [
        ("image/png", png_bytes()),
        ("image/gif", gif_bytes()),
        ("image/jpeg", jpeg_bytes()),
        ("image/webp", webp_bytes()),
    ],
)
def test_images_of_each_admitted_type_are_accepted(mime, data):
    image = bx.ProviderImage(mime, b64(data))
    assert (image.mime, image.data, image.detail) == (mime, b64(data), bx.ProviderImageDetail.Auto)


def test_decoded_size_limit_is_inclusive():
    at_limit = png_bytes(total_size=MAX_DECODED_BYTES)
    assert len(at_limit) == MAX_DECODED_BYTES
    bx.ProviderImage("image/png", b64(at_limit))
    with pytest.raises(ValueError, match=INVALID_IMAGE):
        bx.ProviderImage("image/png", b64(png_bytes(total_size=MAX_DECODED_BYTES + 1)))


PNG = png_bytes()


@pytest.mark.parametrize(
    "mime, data",
    [
        ("image/png", b64(PNG[:-12])),  # cut before its end chunk
        ("image/png", b64(b"\x89PNX" + PNG[4:])),  # damaged signature
        ("image/png", b64(png_bytes(width=0))),  # no pixels
        ("image/png", b64(b"not an image at all")),
        ("image/jpeg", b64(PNG)),  # media type does not match the bytes
        ("image/bmp", b64(PNG)),  # media type not admitted
        ("", b64(PNG)),
        ("image/gif", b64(gif_bytes()[:-1])),
        ("image/webp", b64(webp_bytes()[:-1])),
        ("image/png", ""),
        ("image/png", b64(PNG)[:-1]),  # length not a multiple of four
        ("image/png", b64(PNG).rstrip("=")),  # padding left out
        ("image/png", b64(PNG)[:8] + "\n" + b64(PNG)[8:-1]),  # whitespace inside
        ("image/png", "====" + b64(PNG)),  # padding before data
        ("image/png", b64(PNG).replace("A", "-")),  # not the standard alphabet
        ("image/png", "data:image/png;base64," + b64(PNG)),  # a data URL, not base64
    ],
)
def test_corrupt_images_are_refused(mime, data):
    with pytest.raises(ValueError, match=INVALID_IMAGE):
        bx.ProviderImage(mime, data)


def test_image_is_read_only_and_detail_is_a_member():
    image = bx.ProviderImage("image/png", b64(PNG), bx.ProviderImageDetail.High)
    detail = image.detail
    assert detail == bx.ProviderImageDetail.High
    for field in ("mime", "data", "detail"):
        with pytest.raises(AttributeError):
            setattr(image, field, None)
    with pytest.raises(TypeError):
        bx.ProviderImage()
    with pytest.raises(TypeError):
        bx.ProviderImage("image/png", b64(PNG), 2)
    assert bx.ProviderImage(mime=b"image/png", data=b64(PNG).encode()).mime == "image/png"
