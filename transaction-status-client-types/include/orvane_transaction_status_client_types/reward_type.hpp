#pragma once
// Why an account was credited or debited at the end of a block.
namespace orvane_sdk::reward_type {

// Written in JSON as its own name.
enum class RewardType { Fee, Rent, Staking, Voting };

}  // namespace orvane_sdk::reward_type
