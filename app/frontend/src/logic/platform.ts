// The words that differ between the systems the app runs on, one table per system. The native side
// names its system in the install state's `os`; until that first answer the browser's own
// description decides, so the first paint already speaks the right way.
export type Platform = 'macos' | 'linux';

export interface PlatformTexts {
  // The sidebar card's title when neither a team nor the computer's name is known.
  computerTitle: string;
  // The helper card's sentence before the helper is installed.
  installSentence: string;
  // The sentence while the system waits for the user to allow the helper.
  approvalSentence: string;
  // Why the helper cannot be installed here (install status "unsupported").
  unsupportedSentence: string;
  // The button that opens the system's approval switch; null where the system has none.
  approvalButton: string | null;
  gatewayCaption: string;
  reserveText: string;
  pointTitle: string;
  // Before the gateway address, inside the no-free-address note.
  noAddressLead: string;
  unknownDeviceText: string;
  // Space left in the header for the window's own buttons, in pixels.
  headerInset: number;
  // The helper card's sentence once it is installed.
  installedSentence: string;
  // The Overview's lead and rest while the helper answers but does not take this user's orders.
  notAdmittedLead: string;
  notAdmittedRest: string;
  // Failure codes whose words name the system's own ways (errors.ts).
  codeWords: { helper_unreachable: string; unauthorized: string; dns_port_in_use: string };
}

export const kPlatformTexts: Record<Platform, PlatformTexts> = {
  macos: {
    computerTitle: 'This Mac',
    installSentence: 'macOS will ask you to approve it once, in System Settings → Login Items. No password, no Terminal.',
    approvalSentence:
      'One switch left: in System Settings → General → Login Items & Extensions, turn on Tarnwick under Allow in the Background. This screen updates by itself.',
    approvalButton: 'Open System Settings',
    unsupportedSentence: 'The helper needs macOS 13 or later. Update macOS, then install it from here.',
    gatewayCaption: 'GATEWAY (this mac)',
    reserveText: 'First the phone gets its own lane and proxy. Then you point it at this Mac, so its traffic is protected from the first second.',
    pointTitle: 'Point the phone at this Mac',
    noAddressLead: "Couldn't find a free address for the phone on this Mac's network",
    unknownDeviceText: "It's pointed at this Mac but isn't one of your phones yet, so its traffic is blocked instead of leaving on your real IP.",
    headerInset: 82,
    installedSentence: 'Installed and approved. Tarnwick can open the network interface.',
    notAdmittedLead: "This copy of Tarnwick isn't admitted by the helper.",
    notAdmittedRest: "Routing can't be started or stopped from here until it is.",
    codeWords: {
      helper_unreachable: "The helper isn't running. Open Settings to install or approve it.",
      unauthorized:
        "The helper on this Mac doesn't take orders from this copy of Tarnwick. Install Tarnwick again, then approve its helper in System Settings → Login Items.",
      dns_port_in_use: 'Another app on this Mac already runs a DNS server (port 53). Quit it and start routing again.',
    },
  },
  linux: {
    computerTitle: 'This computer',
    installSentence:
      'The system asks for your password once, in its own password dialog. From a terminal: Tarnwick --install-helper.',
    approvalSentence: 'One step left: the system still has to start the helper service. This screen updates by itself.',
    approvalButton: null,
    unsupportedSentence:
      'This computer has no systemd to run the helper as a service. Start tarnwick-helper by hand as root; the app finds it by itself.',
    gatewayCaption: 'GATEWAY (this computer)',
    reserveText:
      'First the phone gets its own lane and proxy. Then you point it at this computer, so its traffic is protected from the first second.',
    pointTitle: 'Point the phone at this computer',
    noAddressLead: "Couldn't find a free address for the phone on this computer's network",
    unknownDeviceText:
      "It's pointed at this computer but isn't one of your phones yet, so its traffic is blocked instead of leaving on your real IP.",
    headerInset: 16,
    installedSentence: 'Installed. Tarnwick can open the network interface.',
    notAdmittedLead: "This user isn't admitted by the helper.",
    notAdmittedRest: "Routing can't be started or stopped from here until it is.",
    codeWords: {
      helper_unreachable: "The helper isn't running on this computer. Open Settings to install it, or start it again.",
      unauthorized:
        "The helper doesn't take orders from this user. Join the group tarnwick (then log in again), or run Tarnwick --install-helper.",
      dns_port_in_use: 'Another app on this computer already runs a DNS server (port 53). Quit it and start routing again.',
    },
  },
};

// `os` as the native side reports it ("macos", "linux", or "" before its first answer).
export function platformOf(os: string | undefined, userAgent: string): Platform {
  if (os === 'macos' || os === 'linux') return os;
  return /Macintosh|Mac OS X/.test(userAgent) ? 'macos' : 'linux';
}

export function noAddressNote(texts: PlatformTexts, gateway: string): string {
  return `${texts.noAddressLead} (${gateway}). If a VPN or proxy app like Surge is on, quit it, then come back to this step.`;
}
