// What the unit tests share to build frames from scratch: bytes written
// most significant first, and the one checksum reference, computed the
// textbook way (16-bit big-endian words, ones' complement, the
// pseudo-header in front), apart from the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <vector>

using bytes = std::vector<std::uint8_t>;

inline void t_put16(bytes &out, std::size_t value)
{
	out.push_back(static_cast<std::uint8_t>(value >> 8));
	out.push_back(static_cast<std::uint8_t>(value));
}

inline void t_put32(bytes &out, std::uint32_t value)
{
	t_put16(out, value >> 16);
	t_put16(out, value & 0xffff);
}

inline void t_set16(bytes &out, std::size_t at, std::size_t value)
{
	out[at] = static_cast<std::uint8_t>(value >> 8);
	out[at + 1] = static_cast<std::uint8_t>(value);
}

inline unsigned t_get16(const bytes &in, std::size_t at)
{
	return (static_cast<unsigned>(in[at]) << 8) | in[at + 1];
}

inline void t_append(bytes &out, const bytes &more)
{
	out.insert(out.end(), more.begin(), more.end());
}

inline bytes t_join(bytes a, const bytes &b)
{
	t_append(a, b);
	return a;
}

// Plain ones' complement arithmetic, one big-endian word at a time.
inline std::uint32_t t_sum(const bytes &data, std::uint32_t sum = 0)
{
	for (std::size_t i = 0; i < data.size(); i += 2) {
		unsigned word = static_cast<unsigned>(data[i]) << 8;
		if (i + 1 < data.size())
			word |= data[i + 1];
		sum += word;
		sum = (sum & 0xffff) + (sum >> 16);
	}
	return sum;
}

inline unsigned t_fold(std::uint32_t sum)
{
	while (sum > 0xffff)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum;
}

// The checksum of data: the complement of its folded sum.
inline unsigned t_checksum(const bytes &data)
{
	return ~t_fold(t_sum(data)) & 0xffff;
}

// The pseudo-header of a TCP or UDP segment of length bytes between two
// IPv4 (4-byte) or IPv6 (16-byte) addresses.
inline bytes t_pseudo_header(const bytes &source, const bytes &destination, unsigned protocol, std::size_t length)
{
	bytes pseudo = t_join(source, destination);
	if (source.size() == 4) {
		pseudo.push_back(0);
		pseudo.push_back(static_cast<std::uint8_t>(protocol));
		t_put16(pseudo, length);
	} else {
		t_put32(pseudo, static_cast<std::uint32_t>(length));
		t_put32(pseudo, protocol);
	}
	return pseudo;
}

// The checksum that a TCP or UDP segment must carry, its own field counted
// as zero; a UDP result of 0 is sent as 0xffff.
inline unsigned t_transport_checksum(const bytes &source, const bytes &destination, unsigned protocol,
	bytes segment)
{
	const std::size_t field = protocol == IPPROTO_TCP ? 16 : 6;
	segment[field] = 0;
	segment[field + 1] = 0;
	const unsigned checksum = t_checksum(t_join(t_pseudo_header(source, destination, protocol, segment.size()), segment));
	return protocol == IPPROTO_UDP && checksum == 0 ? 0xffff : checksum;
}
