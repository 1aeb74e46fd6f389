// The router of the LAN gives phones IPv6 of its own: their IPv6 traffic leaves on the real line
// and never meets this computer.
import type { HelperState } from '../types';

export interface Ipv6Bypass {
  title: string;
  text: string;
  fix: string;
}

export function ipv6Bypass(helper: HelperState): Ipv6Bypass | null {
  if (!helper.running || helper.lanProblem !== 'ipv6_bypass') return null;
  const router = helper.lanProblemDetail ? `The router at ${helper.lanProblemDetail}` : 'A router on this network';
  return {
    title: 'IPV6 GOES AROUND THIS COMPUTER',
    text:
      `${router} hands out IPv6. A phone that takes it sends its IPv6 traffic straight to that router and out ` +
      'on your real IP, past Tarnwick and its proxy.',
    fix:
      "Turn IPv6 off in the router's settings (or at least its router advertisements). Phones can't switch it " +
      "off for one Wi-Fi: iPhone has no IPv6 setting, and Android's Static IP settings cover IPv4 only. If you " +
      "can't change the router, put the phones on a network without IPv6, such as a separate Wi-Fi with IPv6 off.",
  };
}
