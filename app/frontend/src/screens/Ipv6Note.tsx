// The box that says the LAN's router gives phones IPv6 past this computer (Overview, Connect step).
import { ipv6Bypass } from '../logic/ipv6';
import { useHelper } from '../state';
import { Note } from '../ui';

export function Ipv6Note({ testid }: { testid: string }) {
  const { helper } = useHelper();
  const b = ipv6Bypass(helper);
  if (!b) return null;
  return (
    <Note title={b.title} tone="bad" testid={testid}>
      <p>{b.text}</p>
      <p className="small">{b.fix}</p>
    </Note>
  );
}
