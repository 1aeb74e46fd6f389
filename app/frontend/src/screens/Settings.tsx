// Settings: account and team, the privileged helper, and system facts and switches.
import { Pattern } from '../ui';
import { AccountSection } from './settings/AccountSection';
import { HelperSection } from './settings/HelperSection';
import { SystemSection } from './settings/SystemSection';

export function Settings() {
  return (
    <div className="screen-body">
      <Pattern seed={51} />
      <AccountSection />
      <HelperSection />
      <SystemSection />
    </div>
  );
}
