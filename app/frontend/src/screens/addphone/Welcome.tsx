// Step 0: what the wizard does, and what is already in place.
import { welcomeCaption } from '../../logic/onboarding';
import { useAccount } from '../../state';
import { Caption, Logo, Title } from '../../ui';
import { Navigation } from './Navigation';
import type { StepProps } from './step';

export function Welcome({ snapshot, next }: StepProps) {
  const { account } = useAccount();
  const more = (account.lanes?.length ?? 0) > 0;
  const caption = welcomeCaption(snapshot);
  return (
    <div className="step">
      <div className="logo-frame">
        <Logo size={28} />
      </div>
      <Title lines={more ? ['Add another', 'phone.'] : ['Add your', 'first phone.']} />
      <p className="lead">
        This machine becomes a private router for the phone.{' '}
        <span className="muted">Its traffic exits through its own clean IP. No VPN badge, no app store, about two minutes.</span>
      </p>
      {caption && (
        <Caption tone="ok" testid="wizard-welcome-caption">
          {caption}
        </Caption>
      )}
      <Navigation next={next} label="Begin setup →" />
    </div>
  );
}
