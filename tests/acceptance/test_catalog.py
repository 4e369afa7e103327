"""The catalogue data sources under the real Terraform CLI: quillbay_catalog_products,
quillbay_catalog_product and quillbay_catalog_tlds."""

import json

import pytest

from harness import diagnostics, squash

PORTAL = "https://desk.quillbay.com"


def data(tf, type_, name):
    return tf.resource(f"data.{type_}.{name}")


def listing(items, total_pages=1):
    """A whole API answer of one page, for answers the stand-in's catalogue cannot hold."""
    return json.dumps(
        {"data": items, "meta": {"page": 1, "per_page": 100, "total": len(items), "total_pages": total_pages}}
    )


def queries(api, path):
    return [c["query"] for c in api.calls("GET", path)]


# ---- quillbay_catalog_products -------------------------------------------------------------


# Pages as the API may give them: as asked, shorter than asked (and not the last), the last without meta.
@pytest.mark.standin(page_size_limit=[100, 40], list_meta=["full", "absent"])
def test_products_across_pages_in_the_apis_order(tf, api):
    bulk = api.add_products(150)
    tf.write(
        'data "quillbay_catalog_products" "all" {}\n'
        'data "quillbay_catalog_products" "extra" {\n  kind = "extra"\n}\n'
    )
    tf.apply()
    everything = [p["id"] for p in api.products.values()]
    assert len(everything) > 100, "the catalogue must span more than one page"
    assert [p["id"] for p in data(tf, "quillbay_catalog_products", "all")["products"]] == everything
    # The filter keeps the API's order: 701 (Daily Backup) comes before the bulk items.
    assert [p["id"] for p in data(tf, "quillbay_catalog_products", "extra")["products"]] == [701] + [
        p["id"] for p in bulk
    ]
    pages = [(q.get("page"), q.get("per_page")) for q in queries(api, "/v1/catalog/products")]
    assert (["1"], ["100"]) in pages and (["2"], ["100"]) in pages


def test_kind_filter(tf, api):
    cases = {
        # name: (kind line, expected ids or None for every product)
        "unset": ("", None),
        "empty": ('  kind = ""\n', None),
        "vps": ('  kind = "vps"\n', [101, 102, 103, 104]),
        "capitals": ('  kind = "VPS"\n', []),  # exact comparison
        "unknown": ('  kind = "boat"\n', []),  # the documented kinds are not enforced
    }
    tf.write("".join(f'data "quillbay_catalog_products" "{name}" {{\n{line}}}\n' for name, (line, _) in cases.items()))
    tf.apply()
    every = [p["id"] for p in api.products.values()]
    for name, (line, ids) in cases.items():
        got = data(tf, "quillbay_catalog_products", name)
        assert got["products"] is not None, name  # empty, never null
        assert [p["id"] for p in got["products"]] == (every if ids is None else ids), name
    # The configured kind is kept as written: null stays null, "" stays "".
    assert data(tf, "quillbay_catalog_products", "unset")["kind"] is None
    assert data(tf, "quillbay_catalog_products", "empty")["kind"] == ""
    assert data(tf, "quillbay_catalog_products", "capitals")["kind"] == "VPS"
    # The filter is the provider's own: the API is asked for everything.
    assert all("kind" not in q for q in queries(api, "/v1/catalog/products"))


def test_product_fields_and_prices(tf, api):
    tf.write('data "quillbay_catalog_products" "all" {}\n')
    tf.apply()
    got = {p["id"]: p for p in data(tf, "quillbay_catalog_products", "all")["products"]}
    assert got[103] == {
        "id": 103,
        "name": "VPS Pro",
        "kind": "vps",
        "group_id": 1,
        "group_name": "Cloud VPS",
        "currency": "MZN",
        "purchasable": True,
        "prices": [
            {"billing_cycle": "monthly", "months": 1, "price": 1650, "setup_fee": 500},
            {"billing_cycle": "annually", "months": 12, "price": 17400, "setup_fee": 0},
        ],
    }
    assert got[104]["purchasable"] is False
    # Cycles the API gives without months have null months and still a known price, even a zero one.
    assert got[202]["prices"] == [{"billing_cycle": "free", "months": None, "price": 0, "setup_fee": 0}]
    assert got[701]["prices"][0] == {"billing_cycle": "one_time", "months": None, "price": 300, "setup_fee": 0}
    assert "free" not in got[202]


def test_empty_catalogue_and_product_without_prices(tf, api):
    with api.lock:
        api.products.clear()
    api.add_product(900, "Bare", "other", billing_cycles=[])
    tf.write(
        'data "quillbay_catalog_products" "all" {}\n' 'data "quillbay_catalog_products" "vps" {\n  kind = "vps"\n}\n'
    )
    tf.apply()
    assert data(tf, "quillbay_catalog_products", "vps")["products"] == []
    [bare] = data(tf, "quillbay_catalog_products", "all")["products"]
    assert bare["id"] == 900 and bare["prices"] == []


def test_currency_goes_to_the_api_and_stays_as_configured(tf, api):
    tf.write(
        'data "quillbay_catalog_products" "usd" {\n  kind = "vps"\n  currency = "USD"\n}\n'
        'data "quillbay_catalog_products" "account" {\n  kind = "vps"\n}\n'
        'data "quillbay_catalog_product" "usd" {\n  id = 101\n  currency = "USD"\n}\n'
        'data "quillbay_catalog_product" "account" {\n  id = 101\n}\n'
        'data "quillbay_catalog_tlds" "usd" {\n  extension = ".com"\n  currency = "USD"\n}\n'
        'data "quillbay_catalog_tlds" "account" {\n  extension = ".com"\n}\n'
    )
    tf.apply()
    for path in ("/v1/catalog/products", "/v1/catalog/products/101", "/v1/catalog/tlds"):
        currencies = sorted(str(q.get("currency")) for q in queries(api, path))
        assert "['USD']" in currencies and "None" in currencies, (path, currencies)
        assert set(currencies) == {"['USD']", "None"}, (path, currencies)

    usd, account = (data(tf, "quillbay_catalog_products", n) for n in ("usd", "account"))
    assert usd["currency"] == "USD" and account["currency"] is None
    assert {p["currency"] for p in usd["products"]} == {"USD"}
    assert {p["currency"] for p in account["products"]} == {"MZN"}
    assert usd["products"][0]["prices"][0]["price"] == 7.2  # 450 MZN at 0.016

    usd, account = (data(tf, "quillbay_catalog_product", n) for n in ("usd", "account"))
    assert usd["currency"] == "USD" and usd["billing_cycles"][0]["price"] == 7.2
    # The API answers in the account's currency; the unset attribute stays null all the same.
    assert account["currency"] is None and account["billing_cycles"][0]["price"] == 450

    usd, account = (data(tf, "quillbay_catalog_tlds", n) for n in ("usd", "account"))
    assert usd["currency"] == "USD" and usd["tlds"][0]["currency"] == "USD"
    assert usd["tlds"][0]["register"]["1"] == 17.6  # 1100 MZN at 0.016
    assert account["currency"] is None and account["tlds"][0]["currency"] == "MZN"
    tf.assert_no_changes()


# ---- quillbay_catalog_product --------------------------------------------------------------


def test_one_product_with_cycles_and_options(tf, api):
    tf.write('data "quillbay_catalog_product" "start" {\n  id = 101\n}\n')
    tf.apply()
    got = data(tf, "quillbay_catalog_product", "start")
    assert (got["id"], got["name"], got["kind"], got["group_name"]) == (101, "VPS Start", "vps", "Cloud VPS")
    assert got["purchasable"] is True and got["not_purchasable_reason"] is None
    assert [(c["billing_cycle"], c["months"], c["price"]) for c in got["billing_cycles"]] == [
        ("monthly", 1, 450),
        ("quarterly", 3, 1290),
        ("semi_annually", 6, 2520),
        ("annually", 12, 4800),
    ]
    assert [(o["id"], o["name"], o["default_choice_id"]) for o in got["config_options"]] == [
        (11, "Operating system", 111),
        (12, "Data center", 121),
        (13, "Extra IPv4 address", 131),
    ]
    assert got["config_options"][0]["choices"] == [
        {"id": 111, "name": "Ubuntu 24.04"},
        {"id": 112, "name": "Debian 12"},
        {"id": 113, "name": "AlmaLinux 9"},
        {"id": 114, "name": "Windows Server 2022"},
    ]
    assert api.calls("GET", "/v1/catalog/products/101")[0]["raw_query"] == ""


def test_reasons_and_missing_lists(tf, api):
    api.add_product(901, "Gone", "vps", purchasable=False, not_purchasable_reason="")
    api.add_product(
        902, "Bare", "other", billing_cycles=[], config_options=[{"id": 21, "name": "Empty option", "choices": []}]
    )  # no default_choice_id either
    tf.write("".join(f'data "quillbay_catalog_product" "p{i}" {{\n  id = {i}\n}}\n' for i in (104, 901, 902)))
    tf.apply()
    classic, gone, bare = (data(tf, "quillbay_catalog_product", f"p{i}") for i in (104, 901, 902))
    assert classic["purchasable"] is False
    assert classic["not_purchasable_reason"] == "This plan is no longer sold; choose VPS Start or VPS Plus."
    # An empty reason is no reason.
    assert gone["purchasable"] is False and gone["not_purchasable_reason"] is None
    assert bare["billing_cycles"] == []
    assert bare["config_options"] == [{"id": 21, "name": "Empty option", "default_choice_id": 0, "choices": []}]


# ---- quillbay_catalog_tlds -----------------------------------------------------------------


def byte_order(extensions):
    return sorted(extensions, key=lambda e: e.encode())


def test_tlds_across_pages_sorted_byte_by_byte(tf, api):
    # Capitals sort before lower case, a prefix before what it starts, non-ASCII after ASCII.
    for ext in [".ZZ", ".co", ".çom", ".Com", ".a"] + [f".t{n:03d}" for n in range(120, 0, -1)]:
        api.add_tld(ext)
    tf.write('data "quillbay_catalog_tlds" "all" {}\n')
    tf.apply()
    got = [t["extension"] for t in data(tf, "quillbay_catalog_tlds", "all")["tlds"]]
    assert len(got) == len(api.tlds) > 100
    assert got == byte_order(api.tlds)
    assert got.index(".co") < got.index(".co.mz") < got.index(".com")
    assert got.index(".ZZ") < got.index(".a") and got[-1] == ".çom"
    assert len(api.calls("GET", "/v1/catalog/tlds")) >= 2


def test_tld_prices_and_features(tf, api):
    tf.write('data "quillbay_catalog_tlds" "all" {}\n')
    tf.apply()
    got = {t["extension"]: t for t in data(tf, "quillbay_catalog_tlds", "all")["tlds"]}
    assert got[".com"] == {
        "extension": ".com",
        "currency": "MZN",
        "register": {"1": 1100, "2": 2200, "3": 3300, "5": 5500},
        "renew": {"1": 1200, "2": 2400, "3": 3600, "5": 6000},
        "transfer": {"1": 1100},
        "dns_management": True,
        "transfer_code_required": True,
    }
    assert got[".dev"]["transfer"] == {}
    assert got[".xyz"]["dns_management"] is False
    assert got[".co.mz"]["transfer_code_required"] is False and got[".co.mz"]["transfer"] == {"1": 0}


def test_tld_without_price_maps(tf, api):
    api.fault(
        "GET",
        "/v1/catalog/tlds",
        status=200,
        times=20,
        body=listing(
            [
                {"extension": ".b", "currency": "MZN", "register": {"1": 5}, "renew": None},
                {"extension": ".a", "currency": "MZN"},
            ]
        ),
    )
    tf.write('data "quillbay_catalog_tlds" "all" {}\n')
    tf.apply()
    assert data(tf, "quillbay_catalog_tlds", "all")["tlds"] == [
        {
            "extension": ".a",
            "currency": "MZN",
            "register": {},
            "renew": {},
            "transfer": {},
            "dns_management": False,
            "transfer_code_required": False,
        },
        {
            "extension": ".b",
            "currency": "MZN",
            "register": {"1": 5},
            "renew": {},
            "transfer": {},
            "dns_management": False,
            "transfer_code_required": False,
        },
    ]


def test_extension_filter(tf, api):
    cases = {
        # name: (extension line, extension sent or None, extensions listed or None for all)
        "bare": ('  extension = "com"\n', ".com", [".com"]),
        "dotted": ('  extension = ".com"\n', ".com", [".com"]),
        "capitals": ('  extension = "CO.MZ"\n', ".CO.MZ", [".co.mz"]),  # case goes as written
        "empty": ('  extension = ""\n', None, None),
        "unset": ("", None, None),
        "none": ('  extension = "nope"\n', ".nope", []),
    }
    tf.write("".join(f'data "quillbay_catalog_tlds" "{name}" {{\n{line}}}\n' for name, (line, _, _) in cases.items()))
    tf.apply()
    sent = [q.get("extension") for q in queries(api, "/v1/catalog/tlds")]
    assert sorted(map(str, sent)) == sorted(str([s] if s else None) for _, s, _ in cases.values())
    for name, (line, _, listed) in cases.items():
        got = data(tf, "quillbay_catalog_tlds", name)
        assert [t["extension"] for t in got["tlds"]] == (byte_order(api.tlds) if listed is None else listed), name
    # The configured extension is kept as written, without the dot the request got.
    assert data(tf, "quillbay_catalog_tlds", "bare")["extension"] == "com"
    assert data(tf, "quillbay_catalog_tlds", "capitals")["extension"] == "CO.MZ"
    assert data(tf, "quillbay_catalog_tlds", "unset")["extension"] is None
    assert data(tf, "quillbay_catalog_tlds", "none")["tlds"] == []
    tf.assert_no_changes()


# ---- failures ------------------------------------------------------------------------------


def test_api_failures_are_errors_with_the_apis_text(tf, api):
    tf.write(
        'data "quillbay_catalog_products" "x" {\n  currency = "XXX"\n}\n'
        'data "quillbay_catalog_product" "x" {\n  id = 999\n}\n'
        'data "quillbay_catalog_tlds" "x" {\n  currency = "XXX"\n}\n'
    )
    r = tf.apply(check=False)
    assert r.code == 1
    assert sorted(diagnostics(r.text)) == [
        "Could not list the extensions",
        "Could not list the products",
        "Could not read the product",
    ]
    text = squash(r.text)
    assert "Quillbay API error 422 unsupported_currency: Prices are not available in XXX." in text
    assert "Quillbay API error 404 product_not_found: There is no product 999." in text
    assert tf.run("state", "list").out.strip() == ""


def test_key_without_catalog_read(tf, api):
    api.add_key("qb_live_nocatalog", ["domains:read", "vps:read"])
    tf.env["QUILLBAY_API_KEY"] = "qb_live_nocatalog"
    tf.write(
        'data "quillbay_catalog_products" "x" {}\n'
        'data "quillbay_catalog_product" "x" {\n  id = 101\n}\n'
        'data "quillbay_catalog_tlds" "x" {}\n'
    )
    r = tf.plan()
    assert r.code == 1
    assert diagnostics(r.text) == ["API key without the needed permissions"] * 3
    text = squash(r.text)
    for name in ("quillbay_catalog_products", "quillbay_catalog_product", "quillbay_catalog_tlds"):
        assert (
            f"The API key does not have catalog:read, which {name} needs. Add them to the key in QuillDesk "
            f"({PORTAL}) and run again."
        ) in text
    assert api.calls("GET", "/v1/catalog/*") == []


# ---- schemas -------------------------------------------------------------------------------


def test_every_description_is_markdown(tf):
    """The registry renders markdown descriptions; a plain one shows its backticks as they are."""
    tf.write("")
    p = json.loads(tf.run("providers", "schema", "-json", check=True).out)["provider_schemas"][
        "registry.terraform.io/quillbay/quillbay"
    ]
    plain = []

    def walk(where, attrs):
        for name, a in attrs.items():
            if a.get("description_kind", "plain") != "markdown":
                plain.append(f"{where}.{name}")
            if "nested_type" in a:
                walk(f"{where}.{name}", a["nested_type"]["attributes"])

    walk("provider", p["provider"]["block"]["attributes"])
    for kind in ("resource_schemas", "data_source_schemas"):
        for type_name, schema in p[kind].items():
            if type_name.startswith("quillbay_test_"):
                continue
            if schema["block"].get("description_kind", "plain") != "markdown":
                plain.append(type_name)
            walk(type_name, schema["block"]["attributes"])
    assert plain == []


def test_schemas_as_terraform_sees_them(tf):
    tf.write("")
    schemas = json.loads(tf.run("providers", "schema", "-json", check=True).out)
    ds = schemas["provider_schemas"]["registry.terraform.io/quillbay/quillbay"]["data_source_schemas"]

    def attrs(block):
        return block["block"]["attributes"] if "block" in block else block["nested_type"]["attributes"]

    tlds, products, product = (ds[f"quillbay_catalog_{n}"] for n in ("tlds", "products", "product"))
    assert (
        tlds["block"]["description"]
        == "The domain extensions sold by Quillbay, with the register, renew and transfer prices."
    )
    assert attrs(tlds)["extension"]["description"] == "Only this extension, such as `.com`."
    tld = attrs(attrs(tlds)["tlds"])
    for name, word in (("register", "Register"), ("renew", "Renew"), ("transfer", "Transfer")):
        assert tld[name]["type"] == ["map", "number"] and tld[name]["computed"] is True
        assert tld[name]["description"] == f'{word} price by number of years (`"1"`, `"2"`...).'

    assert products["block"]["description"] == "The Quillbay products for sale, with the price of each billing cycle."
    assert attrs(products)["kind"]["optional"] is True
    prices = attrs(attrs(attrs(products)["products"])["prices"])
    assert set(prices) == {"billing_cycle", "months", "price", "setup_fee"}
    assert prices["months"]["description"] == "Months in the cycle, when known."

    assert attrs(product)["id"]["required"] is True
    assert attrs(product)["currency"]["optional"] is True
    assert (
        attrs(product)["config_options"]["description"]
        == 'Options, used in `config_options` as `{ "option id" = choice id }`.'
    )
    assert attrs(attrs(product)["billing_cycles"]) == prices
    choices = attrs(attrs(attrs(product)["config_options"])["choices"])
    assert {k: v["description"] for k, v in choices.items()} == {"id": "Choice id.", "name": "Choice name."}
