// What the packet fuzz targets share: an input read field by field, the
// ones' complement sum taken the textbook way (big-endian words, one at a
// time), where the outermost IP packet of a frame lies, what completing a
// partial checksum must leave, a builder of TCP segments of one stream with
// every checksum right, and the check that a merged super-frame segments
// back into the frames it was merged from.
//
// These are references: they follow the protocols (RFC 768, 791, 793, 8200
// and 1071) and the behaviour that src/orvelin.h documents, and share no code
// with src/ beyond its declarations.
#pragma once

#include "frame_internals.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using t_bytes = std::vector<std::uint8_t>;

// A heap copy in a block of exactly n bytes (one for none), so that
// AddressSanitizer sees any byte touched past them.
inline std::unique_ptr<std::uint8_t[]> t_exact_copy(const std::uint8_t *data, std::size_t n)
{
	std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n > 0 ? n : 1]);
	if (n > 0)
		memcpy(copy.get(), data, n);
	return copy;
}

// The input, taken from the front; a field past its end reads as zero.
struct t_input {
	const std::uint8_t *data;
	std::size_t size;
	std::size_t at = 0;

	std::uint8_t byte() { return at < size ? data[at++] : 0; }
	std::size_t le16()
	{
		const std::size_t low = byte();
		return low | static_cast<std::size_t>(byte()) << 8;
	}
	std::uint32_t le32()
	{
		const std::uint32_t low = static_cast<std::uint32_t>(le16());
		return low | static_cast<std::uint32_t>(le16()) << 16;
	}
	void take(std::uint8_t *out, std::size_t n)
	{
		for (std::size_t i = 0; i < n; ++i)
			out[i] = byte();
	}
	const std::uint8_t *rest() const { return data + at; }
	std::size_t rest_size() const { return size - at; }
};

inline std::size_t t_be16(const std::uint8_t *p)
{
	return static_cast<std::size_t>(p[0]) << 8 | p[1];
}

inline std::uint32_t t_be32(const std::uint8_t *p)
{
	return static_cast<std::uint32_t>(t_be16(p)) << 16 | static_cast<std::uint32_t>(t_be16(p + 2));
}

inline void t_put16(std::uint8_t *p, std::size_t value)
{
	p[0] = static_cast<std::uint8_t>(value >> 8);
	p[1] = static_cast<std::uint8_t>(value);
}

inline void t_put32(std::uint8_t *p, std::uint32_t value)
{
	t_put16(p, value >> 16);
	t_put16(p + 2, value & 0xffff);
}

// The ones' complement sum of n bytes as big-endian words, an odd last byte
// padded with zero; not folded.
inline std::uint64_t t_sum(const std::uint8_t *p, std::size_t n)
{
	std::uint64_t sum = 0;
	for (std::size_t i = 0; i + 1 < n; i += 2)
		sum += t_be16(p + i);
	if (n % 2 != 0)
		sum += static_cast<std::uint64_t>(p[n - 1]) << 8;
	return sum;
}

inline std::size_t t_fold(std::uint64_t sum)
{
	while (sum > 0xffff)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<std::size_t>(sum);
}

// Two checksum fields that a receiver takes alike: equal, or the two forms
// of zero.
inline bool t_same_checksum(std::size_t a, std::size_t b)
{
	return a == b || (a == 0 && b == 0xffff) || (a == 0xffff && b == 0);
}

// The pseudo-header's sum for length bytes of protocol behind the IP
// header at ip.
inline std::uint64_t t_pseudo_sum(const std::uint8_t *ip, bool ipv6, std::uint8_t protocol, std::size_t length)
{
	if (ipv6)
		return t_sum(ip + 8, 32) + protocol + (length >> 16) + (length & 0xffff);
	return t_sum(ip + 12, 8) + protocol + length;
}

// An IP packet: an IPv4 header (not a fragment) or an IPv6 header and its
// hop-by-hop, routing and destination options headers, its length within
// the frame.
struct t_packet {
	std::size_t ip;
	std::size_t payload;  // after the IP header and IPv6's extension headers
	std::size_t end;      // the IP packet's end
	std::uint8_t protocol;
	bool ipv6;
};

// The IP packet whose header starts at ip, of that EtherType.
inline bool t_parse_ip(const std::uint8_t *f, std::size_t length, std::size_t ip, std::size_t type, t_packet *p)
{
	p->ip = ip;
	if (type == 0x0800) {
		if (ip + 20 > length || f[ip] >> 4 != 4)
			return false;
		const std::size_t header = (f[ip] & 0x0fu) * 4;
		const std::size_t total = t_be16(f + ip + 2);
		if (header < 20 || total < header || total > length - ip || (t_be16(f + ip + 6) & 0x3fff) != 0)
			return false;
		p->payload = ip + header;
		p->end = ip + total;
		p->protocol = f[ip + 9];
		p->ipv6 = false;
		return true;
	}
	if (type != 0x86dd || ip + 40 > length || f[ip] >> 4 != 6)
		return false;
	p->end = ip + 40 + t_be16(f + ip + 4);
	if (p->end > length)
		return false;
	std::size_t next = f[ip + 6];
	std::size_t at = ip + 40;
	while (next == 0 || next == 43 || next == 60) {
		if (at + 8 > p->end || at + (f[at + 1] + 1u) * 8 > p->end)
			return false;
		next = f[at];
		at += (f[at + 1] + 1u) * 8;
	}
	p->payload = at;
	p->protocol = static_cast<std::uint8_t>(next);
	p->ipv6 = true;
	return true;
}

// The IP packet behind a link header at eth (the outermost one for 0): the
// two addresses, any number of 802.1Q and 802.1ad tags, the EtherType.
inline bool t_find_ip(const std::uint8_t *f, std::size_t length, t_packet *p, std::size_t eth = 0)
{
	std::size_t at = eth + 12;
	while (at + 2 <= length && (t_be16(f + at) == 0x8100 || t_be16(f + at) == 0x88a8))
		at += 4;
	if (at + 2 > length)
		return false;
	return t_parse_ip(f, length, at + 2, t_be16(f + at), p);
}

// What completing a partial checksum must do to a frame: the ones'
// complement of the sum from start up to the end of the outermost IP packet
// when start lies in that packet's payload, else up to the frame's end,
// stored big-endian at start + offset (0 stored as 0xffff for offset 6, a
// UDP checksum). Refused, the frame untouched, when start lies in the link
// header or the field does not lie within the summed bytes, or when offset 8
// names SCTP's CRC.
inline bool t_complete_partial(std::uint8_t *f, std::size_t length, std::size_t start, std::size_t offset,
	std::size_t *end_out = nullptr)
{
	t_packet p;
	std::size_t end = length;
	if (t_find_ip(f, length, &p) && start >= p.payload && start < p.end)
		end = p.end;
	if (start < 14 || start >= end || offset == 8 || offset + 2 > end - start)
		return false;
	std::size_t check = ~t_fold(t_sum(f + start, end - start)) & 0xffff;
	if (check == 0 && offset == 6)
		check = 0xffff;
	t_put16(f + start + offset, check);
	if (end_out != nullptr)
		*end_out = end;
	return true;
}

// One TCP stream's headers, as an input chooses them: everything but the
// sequence number, IPv4 ID, flags, lengths and checksums, which vary per
// segment.
struct t_tcp_shape {
	bool ipv6;
	std::size_t tags;  // 0 to 2
	std::uint8_t link[12];
	std::uint8_t tag[2][4];
	std::uint8_t tos;  // IPv4 type of service, IPv6 traffic class
	std::uint8_t ttl;
	std::uint8_t flow[3];  // IPv6 flow label (20 bits)
	bool dont_fragment;
	std::uint8_t addresses[32];  // IPv4 uses the first 8 bytes
	std::uint8_t ports[4];
	std::uint8_t ack[4];
	std::uint8_t window[2];
	std::uint8_t urgent[2];
	std::size_t options_length;  // 0 to 40, a multiple of 4
	std::uint8_t options[40];
	bool ip_options;               // IPv4 options (4 bytes) or an IPv6 hop-by-hop header (8 bytes)
	std::uint8_t data_offset_low;  // the 4 reserved bits beside TCP's data offset
};

inline t_tcp_shape t_read_tcp_shape(t_input &in)
{
	t_tcp_shape s = {};
	const std::uint8_t form = in.byte();
	s.ipv6 = (form & 1) != 0;
	s.tags = (form >> 1 & 3) % 3;
	s.dont_fragment = (form & 8) != 0;
	in.take(s.link, sizeof s.link);
	for (std::size_t i = 0; i < 2; ++i) {
		const std::size_t tpid = (form & (16 << i)) != 0 ? 0x88a8 : 0x8100;
		t_put16(s.tag[i], tpid);
		in.take(s.tag[i] + 2, 2);
	}
	s.tos = in.byte();
	s.ttl = in.byte();
	in.take(s.flow, sizeof s.flow);
	s.flow[0] &= 0x0f;
	in.take(s.addresses, s.ipv6 ? 32 : 8);
	in.take(s.ports, sizeof s.ports);
	in.take(s.ack, sizeof s.ack);
	in.take(s.window, sizeof s.window);
	in.take(s.urgent, sizeof s.urgent);
	s.options_length = in.byte() % 11 * 4;
	in.take(s.options, s.options_length);
	return s;
}

// Where a segment of that shape has its IP and TCP headers, and their end.
inline std::size_t t_ip_offset(const t_tcp_shape &s)
{
	return 14 + 4 * s.tags;
}

inline std::size_t t_tcp_offset(const t_tcp_shape &s)
{
	return t_ip_offset(s) + (s.ipv6 ? 40 : 20) + (s.ip_options ? (s.ipv6 ? 8 : 4) : 0);
}

inline std::size_t t_tcp_header_end(const t_tcp_shape &s)
{
	return t_tcp_offset(s) + 20 + s.options_length;
}

// One segment of the stream, its checksums right (RFC 1071 over the
// pseudo-header and the segment), with padding bytes after the IP packet.
inline void t_append_tcp_segment(t_bytes *out, const t_tcp_shape &s, std::uint32_t sequence, std::size_t id,
	std::uint8_t flags, const std::uint8_t *payload, std::size_t payload_length, std::size_t padding = 0)
{
	const std::size_t ip = t_ip_offset(s);
	const std::size_t tcp = t_tcp_offset(s);
	const std::size_t end = t_tcp_header_end(s) + payload_length;
	const std::size_t base = out->size();
	out->resize(base + end + padding, 0);
	std::uint8_t *f = out->data() + base;
	memcpy(f, s.link, 12);
	for (std::size_t i = 0; i < s.tags; ++i)
		memcpy(f + 12 + 4 * i, s.tag[i], 4);
	t_put16(f + ip - 2, s.ipv6 ? 0x86dd : 0x0800);
	if (s.ipv6) {
		f[ip] = static_cast<std::uint8_t>(0x60 | s.tos >> 4);
		f[ip + 1] = static_cast<std::uint8_t>(s.tos << 4 | s.flow[0]);
		f[ip + 2] = s.flow[1];
		f[ip + 3] = s.flow[2];
		t_put16(f + ip + 4, end - ip - 40);
		f[ip + 6] = s.ip_options ? 0 : 6;
		f[ip + 7] = s.ttl;
		memcpy(f + ip + 8, s.addresses, 32);
		if (s.ip_options) {
			const std::uint8_t hop_by_hop[8] = {6, 0, 1, 4, 0, 0, 0, 0};  // PadN
			memcpy(f + ip + 40, hop_by_hop, 8);
		}
	} else {
		const std::size_t header = tcp - ip;
		f[ip] = static_cast<std::uint8_t>(0x40 | header / 4);
		f[ip + 1] = s.tos;
		t_put16(f + ip + 2, end - ip);
		t_put16(f + ip + 4, id & 0xffff);
		f[ip + 6] = s.dont_fragment ? 0x40 : 0;
		f[ip + 8] = s.ttl;
		f[ip + 9] = 6;
		memcpy(f + ip + 12, s.addresses, 8);
		if (s.ip_options)
			memset(f + ip + 20, 1, 4);  // NOP
		t_put16(f + ip + 10, ~t_fold(t_sum(f + ip, header)));
	}
	memcpy(f + tcp, s.ports, 4);
	t_put32(f + tcp + 4, sequence);
	memcpy(f + tcp + 8, s.ack, 4);
	f[tcp + 12] = static_cast<std::uint8_t>((20 + s.options_length) / 4 << 4 | (s.data_offset_low & 0x0f));
	f[tcp + 13] = flags;
	memcpy(f + tcp + 14, s.window, 2);
	memcpy(f + tcp + 18, s.urgent, 2);
	memcpy(f + tcp + 20, s.options, s.options_length);
	if (payload_length > 0)
		memcpy(f + t_tcp_header_end(s), payload, payload_length);
	const std::uint64_t sum = t_pseudo_sum(f + ip, s.ipv6, 6, end - tcp) + t_sum(f + tcp, end - tcp);
	t_put16(f + tcp + 16, ~t_fold(sum));
}

// Bytes taken from a pool one after another, round and round, for payloads.
struct t_filler {
	const std::uint8_t *pool;
	std::size_t size;
	std::size_t at = 0;

	void fill(std::uint8_t *out, std::size_t n)
	{
		for (std::size_t i = 0; i < n; ++i, ++at)
			out[i] = size > 0 ? pool[at % size] : static_cast<std::uint8_t>(at * 7 + 1);
	}
};

// Null when the merged super-frame at merged (a vnet header, then length
// bytes of frame) segments, with its own vnet header, back into frames at
// data with those lengths, at most available of them, byte for byte but for
// an IPv4 or TCP checksum field that reads 0 where the frame's reads 0xffff
// (a receiver takes the two alike, and a segmenter writes the first); else
// what differs. *count is how many it segments into.
inline const char *t_resegment(const std::uint8_t *merged, std::size_t length, const std::uint8_t *data,
	const std::size_t *lengths, std::size_t available, std::size_t *count)
{
	vnet_header vnet;
	memcpy(&vnet, merged, sizeof vnet);
	const std::uint8_t *frame = merged + VNET_HDR_LEN;
	segment_plan plan;
	if (!plan_segments(frame, length, vnet, &plan))
		return "the merged frame cannot be segmented with its own vnet header";
	*count = plan.count;
	if (plan.count < 2 || plan.count > available || plan.inner.protocol != IPPROTO_TCP || plan.tunnel)
		return "the merged frame segments into another number of TCP segments than were merged";
	const std::size_t fields[] = {plan.inner.ipv6 ? SIZE_MAX : plan.inner.ip + 10, plan.inner.transport + 16};
	for (std::size_t i = 0; i < plan.count; ++i) {
		std::uint8_t headers[SEGMENT_HEADERS_MAX];
		const std::size_t payload = write_segment_headers(frame, plan, i, headers);
		if (plan.inner.header_end + payload != lengths[i])
			return "a segment of the merged frame has another length than the frame merged";
		const std::uint8_t *slice = frame + plan.inner.header_end + i * plan.segment_payload;
		if (memcmp(slice, data + plan.inner.header_end, payload) != 0)
			return "a segment of the merged frame carries another payload";
		for (std::size_t at = 0; at < plan.inner.header_end; ++at) {
			if (headers[at] == data[at])
				continue;
			bool same = false;
			for (std::size_t field : fields)
				if ((at == field || at == field + 1)
					&& t_same_checksum(t_be16(headers + field), t_be16(data + field)))
					same = true;
			if (!same)
				return "a segment of the merged frame has other headers than the frame merged";
		}
		data += lengths[i];
	}
	return nullptr;
}

// merge_segments over the datagrams at data with these lengths, laid out as
// a GRO buffer holds them: all of the first one's length, and at most one
// shorter last. Datagrams that no GRO buffer could hold after those (a
// longer one, or any after a shorter one) start another buffer, so the
// merge is offered only the run that one buffer holds.
inline std::size_t t_merge(const std::uint8_t *data, const std::size_t *lengths, std::size_t count,
	const merge_limits &limits, std::uint8_t *out, std::size_t *out_length)
{
	if (count == 0)
		return 0;
	std::size_t run = 1;
	std::size_t bytes = lengths[0];
	while (run < count && lengths[run] <= lengths[0]) {
		bytes += lengths[run];
		if (lengths[run++] < lengths[0])
			break;
	}
	return merge_segments(gro_buffer_of(data, bytes, lengths[0]), limits, out, out_length);
}
