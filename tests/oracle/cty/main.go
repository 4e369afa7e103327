// The codec's oracle: Terraform's own value library (cty, Debian's golang-github-zclconf-go-cty-dev)
// answers what it makes of bytes and values, so that the C++ codec can be held against it. A test
// tool only: it is never linked into the plugin.
//
// It serves requests on stdin and answers on stdout, one at a time. A request is an operation byte
// followed by a frame; an answer is a frame. A frame is a big-endian uint32 count of fields, each a
// big-endian uint32 length and that many bytes.
//
//	'D' decode:  format ("msgpack" or "json"), type (cty's JSON form), input bytes, the C++ outcome
//	             ("ok" or "refused"), the C++ value (described as below, when ok)
//	             -> verdict, detail
//	'E' encode:  type, the C++ value, the C++ msgpack, the C++ JSON outcome ("ok" or "refused"),
//	             the C++ JSON
//	             -> msgpack verdict, JSON verdict, detail, cty's msgpack, cty's JSON ("" when it has none)
//
// Verdicts: "agree"; "both-refused"; "cpp-refused" or "cty-refused" when only one side refuses the
// input; "nfc" when the values differ only in strings that cty holds in Unicode NFC (map keys that
// are one key in NFC included); for JSON that the C++ writes, "float64-digits" when it differs from
// cty's only in float64s whose digits read back as the float64 itself; "differ".
//
// A value is described in prefix form: 'n' null, 'u' unknown, 'T' and 'F' the bools, 's' LEN ':'
// BYTES a string, 'i' DECIMAL ';' an integer, 'f' 16 HEX DIGITS ';' the bits of a float64, 'x' TEXT
// ';' a number in decimal text, 'l' COUNT ':' ELEMENTS a list, 'm' COUNT ':' (LEN ':' KEY ELEMENT)...
// a map, 'o' COUNT ':' (LEN ':' NAME ATTRIBUTE)... an object.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math"
	"math/big"
	"os"
	"sort"
	"strconv"
	"unicode/utf8"

	"github.com/vmihailenco/msgpack/v4"
	msgpackcodes "github.com/vmihailenco/msgpack/v4/codes"
	"github.com/zclconf/go-cty/cty"
	ctyjson "github.com/zclconf/go-cty/cty/json"
	ctymsgpack "github.com/zclconf/go-cty/cty/msgpack"
	"golang.org/x/text/unicode/norm"
)

func main() {
	in := bufio.NewReaderSize(os.Stdin, 1<<16)
	out := bufio.NewWriterSize(os.Stdout, 1<<16)
	for {
		op, err := in.ReadByte()
		if err == io.EOF {
			return
		}
		if err != nil {
			fail(err)
		}
		fields, err := readFrame(in)
		if err != nil {
			fail(err)
		}
		var answer [][]byte
		switch op {
		case 'D':
			answer = decodeOp(fields)
		case 'E':
			answer = encodeOp(fields)
		default:
			fail(fmt.Errorf("unknown operation %q", op))
		}
		writeFrame(out, answer)
		if err := out.Flush(); err != nil {
			fail(err)
		}
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "cty oracle:", err)
	os.Exit(2)
}

func readFrame(r io.Reader) ([][]byte, error) {
	var n uint32
	if err := binary.Read(r, binary.BigEndian, &n); err != nil {
		return nil, err
	}
	fields := make([][]byte, n)
	for i := range fields {
		var l uint32
		if err := binary.Read(r, binary.BigEndian, &l); err != nil {
			return nil, err
		}
		fields[i] = make([]byte, l)
		if _, err := io.ReadFull(r, fields[i]); err != nil {
			return nil, err
		}
	}
	return fields, nil
}

func writeFrame(w io.Writer, fields [][]byte) {
	binary.Write(w, binary.BigEndian, uint32(len(fields)))
	for _, f := range fields {
		binary.Write(w, binary.BigEndian, uint32(len(f)))
		w.Write(f)
	}
}

func need(fields [][]byte, n int) {
	if len(fields) != n {
		fail(fmt.Errorf("%d fields where %d belong", len(fields), n))
	}
}

func parseType(b []byte) cty.Type {
	ty, err := ctyjson.UnmarshalType(b)
	if err != nil {
		fail(fmt.Errorf("type %s: %v", b, err))
	}
	return ty
}

// ctyDecode is what Terraform makes of bytes of a type; a panic of cty counts as a refusal.
func ctyDecode(format string, data []byte, ty cty.Type) (v cty.Value, err error) {
	defer func() {
		if p := recover(); p != nil {
			err = fmt.Errorf("cty panicked: %v", p)
		}
	}()
	if format == "json" {
		return ctyjson.Unmarshal(data, ty)
	}
	if err := plausible(msgpack.NewDecoder(bytes.NewReader(data)), len(data)); err != nil {
		return cty.NilVal, err
	}
	return ctymsgpack.Unmarshal(data, ty)
}

// plausible refuses msgpack whose arrays or maps count more items than the data holds. cty would
// allocate room for them all (gigabytes for a count of 2^32-1) before it fails at the end of the
// data; the outcome, a refusal, is the same.
func plausible(dec *msgpack.Decoder, size int) error {
	code, err := dec.PeekCode()
	if err != nil {
		return nil
	}
	n, items := 0, 0
	switch {
	case msgpackcodes.IsFixedArray(code) || code == msgpackcodes.Array16 || code == msgpackcodes.Array32:
		n, err = dec.DecodeArrayLen()
		items = n
	case msgpackcodes.IsFixedMap(code) || code == msgpackcodes.Map16 || code == msgpackcodes.Map32:
		n, err = dec.DecodeMapLen()
		items = 2 * n
	default:
		dec.Skip()
		return nil
	}
	if err != nil {
		return nil
	}
	if items > size {
		return fmt.Errorf("a count of %d items in %d bytes (cty allocates for them before it reads past the end)", n, size)
	}
	for i := 0; i < items; i++ {
		if err := plausible(dec, size); err != nil {
			return err
		}
	}
	return nil
}

// trailing reports what cty leaves unread after the value: it reads one value and ignores the rest.
func trailing(format string, data []byte) string {
	if format == "json" {
		if !json.Valid(data) {
			return "the data is not one JSON value (cty reads the first and ignores the rest)"
		}
		return ""
	}
	r := bytes.NewReader(data)
	if err := msgpack.NewDecoder(r).Skip(); err == nil && r.Len() > 0 {
		return fmt.Sprintf("%d bytes follow the value (cty ignores them)", r.Len())
	}
	return ""
}

func decodeOp(f [][]byte) [][]byte {
	need(f, 5)
	format, ty, input, cppOK := string(f[0]), parseType(f[1]), f[2], string(f[3]) == "ok"
	v, err := ctyDecode(format, input, ty)
	if err == nil && !v.Type().Equals(ty) {
		// cty reads an empty msgpack map as an empty object whatever the type: Terraform refuses the
		// value when it checks it against the schema.
		detail := "cty reads a value of another type, " + v.Type().FriendlyName() + ", which Terraform refuses"
		if cppOK {
			return answer("cty-refused", detail)
		}
		return answer("both-refused", detail)
	}
	switch {
	case err != nil && !cppOK:
		return answer("both-refused", err.Error())
	case err != nil:
		return answer("cty-refused", err.Error())
	case !cppOK:
		return answer("cpp-refused", "cty reads "+show(v)+". "+trailing(format, input))
	}
	d, rest := parseDesc(f[4])
	if len(rest) != 0 {
		fail(fmt.Errorf("%d bytes after the value's description", len(rest)))
	}
	var c comparison
	c.compare(d, v, ty, cty.Path{})
	return answer(c.verdict(), c.detail+" (cty: "+show(v)+")")
}

func encodeOp(f [][]byte) [][]byte {
	need(f, 5)
	ty := parseType(f[0])
	d, rest := parseDesc(f[1])
	if len(rest) != 0 {
		fail(fmt.Errorf("%d bytes after the value's description", len(rest)))
	}
	cppMsgpack, cppJSONOK, cppJSON := f[2], string(f[3]) == "ok", f[4]
	v, err := build(d, ty)
	if errors.Is(err, errNFCKeys) {
		return [][]byte{[]byte("nfc"), []byte("nfc"), []byte(err.Error()), nil, nil}
	}
	if err != nil {
		return [][]byte{[]byte("differ"), []byte("differ"), []byte(err.Error()), nil, nil}
	}
	var detail string
	ctyMsgpack, err := ctymsgpack.Marshal(v, ty)
	if err != nil {
		fail(fmt.Errorf("cty cannot write %s as msgpack: %v", show(v), err))
	}
	mv := sameDecoding("msgpack", v, ctyMsgpack, cppMsgpack, ty, &detail)
	ctyJSON, jerr := ctyjson.Marshal(v, ty)
	var jv string
	switch {
	case jerr != nil && !cppJSONOK:
		jv = "both-refused"
	case jerr != nil:
		jv = "cty-refused"
		detail += " cty writes no JSON: " + jerr.Error() + "; the C++ wrote " + string(cppJSON) + "."
	case !cppJSONOK:
		jv = "cpp-refused"
		detail += " cty writes the JSON " + string(ctyJSON) + "."
	default:
		jv = sameDecoding("json", v, ctyJSON, cppJSON, ty, &detail)
		if jv == "differ" {
			// cty writes a float64 in JSON with the shortest digits of the interval of half an ulp on
			// either side (Go's big.Float), not of the float64's own rounding interval (Go's strconv):
			// for powers of two and subnormals its digits differ, and may even read back as another
			// float64. The C++'s digits must read back as the float64 itself.
			if got, err := ctyDecode("json", cppJSON, ty); err == nil {
				c := comparison{floatBits: true}
				c.compare(jsonDesc(d), got, ty, cty.Path{})
				if !c.differ {
					jv = "float64-digits"
				}
			}
		}
	}
	return [][]byte{[]byte(mv), []byte(jv), []byte(detail), ctyMsgpack, ctyJSON}
}

// sameDecoding: do the C++'s bytes read (in cty) as the value, or as cty's own bytes read? The two
// differ where cty's own writing loses something: it writes the integer 2^63 as the float64 2^63,
// which it then holds as the shortest decimal that float64 has, 9223372036854776000.
func sameDecoding(format string, v cty.Value, ctyBytes, cppBytes []byte, ty cty.Type, detail *string) string {
	want, err := ctyDecode(format, ctyBytes, ty)
	if err != nil {
		fail(fmt.Errorf("cty cannot read its own %s %x: %v", format, ctyBytes, err))
	}
	got, err := ctyDecode(format, cppBytes, ty)
	if err != nil {
		*detail += fmt.Sprintf(" cty refuses the C++ %s %q: %v.", format, cppBytes, err)
		return "differ"
	}
	if t := trailing(format, cppBytes); t != "" {
		*detail += " The C++ " + format + ": " + t + "."
		return "differ"
	}
	if !same(got, v) && !same(got, want) {
		*detail += fmt.Sprintf(" The C++ %s %q reads as %s, cty's %q as %s.", format, cppBytes, show(got),
			ctyBytes, show(want))
		return "differ"
	}
	return "agree"
}

func answer(verdict, detail string) [][]byte { return [][]byte{[]byte(verdict), []byte(detail)} }

// ---- descriptions of values ----

type desc struct {
	kind  byte
	text  []byte // string bytes, number text
	names [][]byte
	items []desc
}

func parseDesc(b []byte) (desc, []byte) {
	if len(b) == 0 {
		fail(fmt.Errorf("description ends early"))
	}
	d := desc{kind: b[0]}
	b = b[1:]
	switch d.kind {
	case 'n', 'u', 'T', 'F':
	case 's':
		d.text, b = counted(b)
	case 'i', 'f', 'x':
		end := bytes.IndexByte(b, ';')
		if end < 0 {
			fail(fmt.Errorf("number without its ';'"))
		}
		d.text, b = b[:end], b[end+1:]
	case 'l', 'm', 'o':
		var n int
		n, b = count(b)
		for i := 0; i < n; i++ {
			if d.kind != 'l' {
				var name []byte
				name, b = counted(b)
				d.names = append(d.names, name)
			}
			var item desc
			item, b = parseDesc(b)
			d.items = append(d.items, item)
		}
	default:
		fail(fmt.Errorf("unknown description kind %q", d.kind))
	}
	return d, b
}

func count(b []byte) (int, []byte) {
	end := bytes.IndexByte(b, ':')
	if end < 0 {
		fail(fmt.Errorf("count without its ':'"))
	}
	n, err := strconv.Atoi(string(b[:end]))
	if err != nil {
		fail(err)
	}
	return n, b[end+1:]
}

func counted(b []byte) ([]byte, []byte) {
	n, b := count(b)
	if n > len(b) {
		fail(fmt.Errorf("a string of %d bytes where %d are left", n, len(b)))
	}
	return b[:n], b[n:]
}

// number makes the cty number of a description as cty makes it from the same input: an integer,
// the float64 itself, or the decimal text parsed at cty's precision.
func number(d desc) (cty.Value, error) {
	switch d.kind {
	case 'i':
		i, err := strconv.ParseInt(string(d.text), 10, 64)
		if err != nil {
			fail(err)
		}
		return cty.NumberIntVal(i), nil
	case 'f':
		bits, err := strconv.ParseUint(string(d.text), 16, 64)
		if err != nil {
			fail(err)
		}
		f := math.Float64frombits(bits)
		if math.IsNaN(f) {
			return cty.NilVal, fmt.Errorf("NaN is no cty number")
		}
		return cty.NumberFloatVal(f), nil
	case 'x':
		return cty.ParseNumberVal(string(d.text))
	}
	return cty.NilVal, fmt.Errorf("a number is described as %q", d.kind)
}

// errNFCKeys: the value has map keys that are one key in cty, which holds them in NFC.
var errNFCKeys = errors.New("map keys that are equal in NFC")

// jsonDesc is a description with its strings as JSON carries them: each byte that is not UTF-8
// is U+FFFD, as Go's encoding/json writes it.
func jsonDesc(d desc) desc {
	valid := func(b []byte) []byte {
		var out []byte
		for len(b) > 0 {
			r, n := utf8.DecodeRune(b)
			if r == utf8.RuneError && n == 1 {
				out = append(out, "\uFFFD"...)
			} else {
				out = append(out, b[:n]...)
			}
			b = b[n:]
		}
		return out
	}
	out := desc{kind: d.kind, text: d.text}
	if d.kind == 's' {
		out.text = valid(d.text)
	}
	for _, name := range d.names {
		out.names = append(out.names, valid(name))
	}
	for _, item := range d.items {
		out.items = append(out.items, jsonDesc(item))
	}
	return out
}

// build makes the cty value of a description.
func build(d desc, ty cty.Type) (cty.Value, error) {
	switch d.kind {
	case 'n':
		return cty.NullVal(ty), nil
	case 'u':
		return cty.UnknownVal(ty), nil
	}
	switch {
	case ty == cty.String && d.kind == 's':
		return cty.StringVal(string(d.text)), nil
	case ty == cty.Bool && (d.kind == 'T' || d.kind == 'F'):
		return cty.BoolVal(d.kind == 'T'), nil
	case ty == cty.Number:
		return number(d)
	case ty.IsListType() && d.kind == 'l':
		if len(d.items) == 0 {
			return cty.ListValEmpty(ty.ElementType()), nil
		}
		elems := make([]cty.Value, len(d.items))
		for i, item := range d.items {
			var err error
			if elems[i], err = build(item, ty.ElementType()); err != nil {
				return cty.NilVal, err
			}
		}
		return cty.ListVal(elems), nil
	case ty.IsMapType() && d.kind == 'm':
		if len(d.items) == 0 {
			return cty.MapValEmpty(ty.ElementType()), nil
		}
		elems := make(map[string]cty.Value, len(d.items))
		seen := map[string]string{}
		for i, item := range d.items {
			key := string(d.names[i])
			if other, ok := seen[norm.NFC.String(key)]; ok {
				return cty.NilVal, fmt.Errorf("%w: %q and %q", errNFCKeys, other, key)
			}
			seen[norm.NFC.String(key)] = key
			var err error
			if elems[key], err = build(item, ty.ElementType()); err != nil {
				return cty.NilVal, err
			}
		}
		return cty.MapVal(elems), nil
	case ty.IsObjectType() && d.kind == 'o':
		attrs := map[string]cty.Value{}
		for i, item := range d.items {
			name := string(d.names[i])
			if !ty.HasAttribute(name) {
				return cty.NilVal, fmt.Errorf("the object type has no attribute %q", name)
			}
			var err error
			if attrs[name], err = build(item, ty.AttributeType(name)); err != nil {
				return cty.NilVal, err
			}
		}
		if len(attrs) != len(ty.AttributeTypes()) {
			return cty.NilVal, fmt.Errorf("an object of %d attributes is described with %d", len(ty.AttributeTypes()), len(attrs))
		}
		if len(attrs) == 0 {
			return cty.EmptyObjectVal, nil
		}
		return cty.ObjectVal(attrs), nil
	}
	return cty.NilVal, fmt.Errorf("a value described as %q is no %s", d.kind, ty.FriendlyName())
}

// comparison walks a description beside a cty value: strings must be the same bytes, numbers equal
// as cty compares them. A string that differs only by cty's NFC is noted apart.
type comparison struct {
	differ, nfc bool
	detail      string
	floatBits   bool // a float64 of the description is equal to a number that reads as that float64
}

func (c *comparison) verdict() string {
	switch {
	case c.differ:
		return "differ"
	case c.nfc:
		return "nfc"
	}
	return "agree"
}

func (c *comparison) note(path cty.Path, format string, args ...interface{}) {
	c.detail += fmt.Sprintf("%s: %s. ", pathText(path), fmt.Sprintf(format, args...))
}

func (c *comparison) compare(d desc, v cty.Value, ty cty.Type, path cty.Path) {
	defer func() {
		if p := recover(); p != nil {
			c.differ = true
			c.note(path, "cty panicked comparing: %v", p)
		}
	}()
	switch {
	case d.kind == 'u' || !v.IsKnown():
		if d.kind != 'u' || v.IsKnown() {
			c.differ = true
			c.note(path, "unknown on one side only")
		}
		return
	case d.kind == 'n' || v.IsNull():
		if d.kind != 'n' || !v.IsNull() {
			c.differ = true
			c.note(path, "null on one side only")
		}
		return
	}
	switch {
	case ty == cty.String:
		got := v.AsString()
		switch {
		case d.kind != 's':
			c.differ = true
			c.note(path, "the C++ holds a %q where cty holds a string", d.kind)
		case string(d.text) == got:
		case norm.NFC.String(string(d.text)) == got:
			c.nfc = true
			c.note(path, "the C++ keeps %q, cty holds its NFC %q", d.text, got)
		default:
			c.differ = true
			c.note(path, "the C++ holds %q, cty %q", d.text, got)
		}
	case ty == cty.Bool:
		if (d.kind == 'T') != v.True() || (d.kind != 'T' && d.kind != 'F') {
			c.differ = true
			c.note(path, "the C++ holds %q, cty %#v", d.kind, v.True())
		}
	case ty == cty.Number:
		if c.floatBits && d.kind == 'f' {
			bits, _ := strconv.ParseUint(string(d.text), 16, 64)
			if f, _ := v.AsBigFloat().Float64(); math.Float64bits(f) == bits || (f == 0 && math.Float64frombits(bits) == 0) {
				return
			}
		}
		n, err := number(d)
		if err != nil || !numEqual(n, v) {
			c.differ = true
			c.note(path, "the C++ holds the number %c%s, cty %s", d.kind, d.text, show(v))
		}
	case ty.IsListType():
		elems := v.AsValueSlice()
		if d.kind != 'l' || len(d.items) != len(elems) {
			c.differ = true
			c.note(path, "the C++ holds %q of %d items, cty a list of %d", d.kind, len(d.items), len(elems))
			return
		}
		for i, item := range d.items {
			c.compare(item, elems[i], ty.ElementType(), path.Index(cty.NumberIntVal(int64(i))))
		}
	case ty.IsMapType():
		elems := v.AsValueMap()
		if d.kind == 'm' && len(d.items) != len(elems) && len(nfcKeys(d.names)) == len(elems) {
			// cty merged keys that are equal in NFC, keeping one of their values.
			c.nfc = true
			c.note(path, "the C++ keeps %d keys that are %d in NFC", len(d.items), len(elems))
			return
		}
		if d.kind != 'm' || len(d.items) != len(elems) {
			c.differ = true
			c.note(path, "the C++ holds %q of %d items, cty a map of %d", d.kind, len(d.items), len(elems))
			return
		}
		for i, item := range d.items {
			key := string(d.names[i])
			e, ok := elems[key]
			if !ok {
				if e, ok = elems[norm.NFC.String(key)]; ok {
					c.nfc = true
					c.note(path, "the C++ keeps the key %q, cty its NFC", key)
				} else {
					c.differ = true
					c.note(path, "cty has no key %q", key)
					continue
				}
			}
			c.compare(item, e, ty.ElementType(), path.Index(cty.StringVal(key)))
		}
	case ty.IsObjectType():
		if d.kind != 'o' || len(d.items) != len(ty.AttributeTypes()) {
			c.differ = true
			c.note(path, "the C++ holds %q of %d items, cty an object of %d attributes", d.kind, len(d.items),
				len(ty.AttributeTypes()))
			return
		}
		for i, item := range d.items {
			name := string(d.names[i])
			if !ty.HasAttribute(name) {
				c.differ = true
				c.note(path, "the C++ holds an attribute %q that the type lacks", name)
				continue
			}
			c.compare(item, v.GetAttr(name), ty.AttributeType(name), path.GetAttr(name))
		}
	default:
		fail(fmt.Errorf("type %s is not compared", ty.FriendlyName()))
	}
}

func nfcKeys(keys [][]byte) map[string]bool {
	set := map[string]bool{}
	for _, k := range keys {
		set[norm.NFC.String(string(k))] = true
	}
	return set
}

// numEqual compares numbers as cty does, by their plain decimal text with -0 as 0. Beyond a few
// thousand digits that text is too long to make (1e600000000 is a valid number), and the numbers
// are compared by value.
func numEqual(a, b cty.Value) bool {
	fa, fb := a.AsBigFloat(), b.AsBigFloat()
	if fa.IsInf() || fb.IsInf() || fa.MantExp(nil) > 10000 || fb.MantExp(nil) > 10000 ||
		fa.MantExp(nil) < -10000 || fb.MantExp(nil) < -10000 {
		return fa.Cmp(fb) == 0
	}
	return a.Equals(b).True()
}

// same is cty's RawEquals, with numbers compared by numEqual.
func same(a, b cty.Value) bool {
	ty := a.Type()
	switch {
	case !ty.Equals(b.Type()):
		return false
	case !a.IsKnown() || !b.IsKnown():
		return a.IsKnown() == b.IsKnown()
	case a.IsNull() || b.IsNull():
		return a.IsNull() == b.IsNull()
	case ty == cty.Number:
		return numEqual(a, b)
	case ty.IsListType():
		ea, eb := a.AsValueSlice(), b.AsValueSlice()
		if len(ea) != len(eb) {
			return false
		}
		for i := range ea {
			if !same(ea[i], eb[i]) {
				return false
			}
		}
		return true
	case ty.IsMapType():
		ea, eb := a.AsValueMap(), b.AsValueMap()
		if len(ea) != len(eb) {
			return false
		}
		for k, e := range ea {
			if f, ok := eb[k]; !ok || !same(e, f) {
				return false
			}
		}
		return true
	case ty.IsObjectType():
		for name := range ty.AttributeTypes() {
			if !same(a.GetAttr(name), b.GetAttr(name)) {
				return false
			}
		}
		return true
	}
	return a.RawEquals(b)
}

// show writes a value for a message, numbers in short scientific form (their plain decimal text
// can be far too long), at most 2000 characters.
func show(v cty.Value) string {
	s := showValue(v)
	if len(s) > 2000 {
		s = s[:2000] + "..."
	}
	return s
}

func showValue(v cty.Value) string {
	ty := v.Type()
	switch {
	case !v.IsKnown():
		return "unknown"
	case v.IsNull():
		return "null"
	case ty == cty.Number:
		f := v.AsBigFloat()
		if mant := new(big.Float); !f.IsInf() && (f.MantExp(nil) > 10000 || f.MantExp(nil) < -10000) {
			// Decimal digits of such a number take minutes to make.
			exp := f.MantExp(mant)
			m, _ := mant.Float64()
			return fmt.Sprintf("%.17g*2^%d", m, exp)
		}
		return f.Text('g', 30)
	case ty == cty.String:
		return strconv.Quote(v.AsString())
	case ty == cty.Bool:
		return strconv.FormatBool(v.True())
	case ty.IsListType():
		s := "["
		for i, e := range v.AsValueSlice() {
			if i > 0 {
				s += ", "
			}
			s += showValue(e)
		}
		return s + "]"
	case ty.IsMapType() || ty.IsObjectType():
		keys := []string{}
		elems := v.AsValueMap()
		for k := range elems {
			keys = append(keys, k)
		}
		sort.Strings(keys)
		s := "{"
		for i, k := range keys {
			if i > 0 {
				s += ", "
			}
			s += strconv.Quote(k) + ": " + showValue(elems[k])
		}
		return s + "}"
	}
	return v.GoString()
}

func pathText(p cty.Path) string {
	s := ""
	for _, step := range p {
		switch st := step.(type) {
		case cty.GetAttrStep:
			s += "." + st.Name
		case cty.IndexStep:
			if st.Key.Type() == cty.String {
				s += fmt.Sprintf("[%q]", st.Key.AsString())
			} else {
				s += "[" + showValue(st.Key) + "]"
			}
		}
	}
	if s == "" {
		return "the value"
	}
	return s
}
